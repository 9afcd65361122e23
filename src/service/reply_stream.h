#pragma once
#include <memory>
#include <string>

namespace duna {

// A reply whose body goes on after its handler returned (server-sent events): the
// connection writes the head, then whatever the stream hands it, until the client goes,
// the stream ends it, or the listener stops. It holds no worker meanwhile.
class ReplyStream {
 public:
  // Where the stream's bytes go. Callable from any thread; false once the connection
  // is gone (or cannot keep up), after which nothing more is taken.
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual bool send(std::string bytes) = 0;
    // Ends the reply: what was handed over is written, then the connection closes.
    virtual void end() = 0;
  };

  virtual ~ReplyStream() = default;
  // The head is being written: from now on the stream sends through `sink`.
  virtual void start(std::shared_ptr<Sink> sink) = 0;
  // The connection has ended: the stream drops its sink. Called once, on the
  // connection's thread; never before start().
  virtual void stop() = 0;
};

}  // namespace duna
