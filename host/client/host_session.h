// The command language of zelto-host: one command per line, one answer
// line (or several, ending with "end") per command, on the RoamHost's
// thread. Words are separated by spaces, so paths and file names hold none.
//
//   start                 -> status N TEXT
//   stop                  -> stopped
//   put APP PATH FILE     -> queued | local | error TEXT
//   get APP PATH FILE     -> ok BYTES | missing | timeout
//   rm APP PATH           -> queued | refused
//   wait                  -> idle | timeout
//   status                -> status N reachable 0|1 key none|ok|refused|unreachable
//   ls                    -> entry APP PATH SIZE STAMP dirty|stale|current ... end
//                            (the index as of the last stop)
//   quit                  -> bye
// Status changes are announced as "event status N" when they arrive.
#pragma once

#include <ostream>
#include <string>

class RoamHost;

class HostSession {
 public:
  HostSession(RoamHost& host, std::ostream& out) : m_host(host), m_out(out) {}
  // Runs one command line; false after "quit".
  bool Execute(const std::string& strLine);

 private:
  RoamHost& m_host;
  std::ostream& m_out;
};
