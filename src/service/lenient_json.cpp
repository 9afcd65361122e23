#include "service/lenient_json.h"
// The parser is written by the dataset JSON work.
