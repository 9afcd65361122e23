# Builds the files of a page (HTML, CSS, script, pictures) into the program.
#
#   duna_embed_web_files(TARGET target NAMESPACE ns FUNCTION fn BASE dir FILES f1 f2 ...)
#
# generates a source of TARGET that defines
#   std::span<const duna::WebFile> ns::fn();
# with every file under its path relative to BASE ("screen.js", "img/logo.svg"), its
# bytes and its content type (from its ending). The files stay files of their own in
# the source tree; a change to one rebuilds the generated source.
set(DUNA_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(duna_embed_web_files)
  cmake_parse_arguments(E "" "TARGET;NAMESPACE;FUNCTION;BASE" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${E_FUNCTION}_web_files.cpp)
  set(abs)
  foreach(f IN LISTS E_FILES)
    get_filename_component(p ${f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND abs ${p})
  endforeach()
  get_filename_component(base ${E_BASE} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE ";" "|" joined "${abs}")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNS=${E_NAMESPACE} -DFN=${E_FUNCTION} -DBASE=${base}
            "-DFILES=${joined}" -P ${DUNA_EMBED_SCRIPT}
    DEPENDS ${abs} ${DUNA_EMBED_SCRIPT}
    COMMENT "Building the web files of ${E_FUNCTION} into the program"
    VERBATIM)
  target_sources(${E_TARGET} PRIVATE ${out})
endfunction()

# Run as a script (cmake -P): write the source.
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED OUT)
  string(REPLACE "|" ";" files "${FILES}")
  set(body "// Generated from the page's files: edit those, not this.\n#include <span>\n#include \"base/web_files.h\"\n\nnamespace {\n")
  set(table "")
  set(i 0)
  foreach(f IN LISTS files)
    file(READ ${f} hex HEX)
    string(LENGTH "${hex}" n)
    math(EXPR size "${n} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    file(RELATIVE_PATH rel ${BASE} ${f})
    string(TOLOWER "${f}" lower)
    set(type "application/octet-stream")
    if(lower MATCHES "\\.html?$")
      set(type "text/html; charset=UTF-8")
    elseif(lower MATCHES "\\.css$")
      set(type "text/css; charset=UTF-8")
    elseif(lower MATCHES "\\.m?js$")
      set(type "text/javascript; charset=UTF-8")
    elseif(lower MATCHES "\\.svg$")
      set(type "image/svg+xml")
    elseif(lower MATCHES "\\.png$")
      set(type "image/png")
    elseif(lower MATCHES "\\.ico$")
      set(type "image/x-icon")
    elseif(lower MATCHES "\\.json$")
      set(type "application/json")
    endif()
    string(APPEND body "const char kFile${i}[] = {${bytes}'\\0'};\n")
    string(APPEND table "  {\"${rel}\", std::string_view(kFile${i}, ${size}), \"${type}\"},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  string(APPEND body "const duna::WebFile kFiles[] = {\n${table}};\n}  // namespace\n\n")
  string(APPEND body "namespace ${NS} {\nstd::span<const duna::WebFile> ${FN}() { return kFiles; }\n}  // namespace ${NS}\n")
  file(WRITE ${OUT}.tmp "${body}")
  file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
  file(REMOVE ${OUT}.tmp)
endif()
