#pragma once

// The agent message sink: every message an agent sends, once decoded, passes through the
// recorders of its kind, in the order they were registered, and is then printed as one JSON line.
// A recorder may change the message on its way (the hello's token is redacted so), keep something
// of it (a file written), or print the message in a form of its own, which ends the chain and
// replaces the JSON line. The chain itself runs in the agent inbox (agent_inbox.h).
//
// Recorders run on the server's I/O thread, one message at a time, so one may keep state of its
// own without locks. This header leaves out the union of every kind, which is slow to compile: a
// recorder's file includes only the header of the kind it records.

#include <functional>
#include <string_view>
#include <utility>

namespace jorv::dev_server {

// What follows a recorder's turn.
enum class Recorded {
  PassOn,   // the next recorder of the kind, and in the end the JSON line
  Printed,  // the recorder printed the message itself; nothing else sees it
};

class Recorder {
 public:
  // A recorder of `Kind` (a struct of shared/agent/), given the message as that struct:
  //   Recorder::of<agent_msg::Hello>([](agent_msg::Hello& hello) { ...; return Recorded::PassOn; })
  template <class Kind, class F>
  static Recorder of(F record) {
    return Recorder(Kind::wire_tag,
                    [record = std::move(record)](void* msg) mutable { return record(*static_cast<Kind*>(msg)); });
  }

  std::string_view kind() const { return kind_; }  // the wire tag ("hello")
  // `msg` points at a message of kind(); the inbox matches the two.
  Recorded record(void* msg) const { return record_(msg); }

 private:
  Recorder(std::string_view kind, std::function<Recorded(void*)> record) : kind_(kind), record_(std::move(record)) {}

  std::string_view kind_;
  std::function<Recorded(void*)> record_;
};

}  // namespace jorv::dev_server
