/*
 * Pins the command line with which a server process restarts and goes on listening on sockets that
 * are already open. RestartArgs builds the arguments for the new process, ParseFlags reads them
 * there, and SocketOrderOffsets turns the order text into positions. The three have to agree on
 * the format: a -socketorder=:1,:2 written by the first must be readable by the other two.
 * SplitHostPort is tested on its own.
 */
#include <gtest/gtest.h>

#include "web/endless_flags.hpp"

namespace we = web::endless;
using Args = std::vector<std::string>;

TEST(EndlessFlags, ParseAcceptsTheTwoOptionsInEveryForm) {
  struct Case {
    Args args;
    bool is_child;
    std::string order;
  };
  // The last of several equal flags wins, so -continue=false followed by -continue gives true. The
  // order text may follow = or stand as the next argument.
  const Case cases[] = {
      {{}, false, ""},
      {{"-continue"}, true, ""},
      {{"--continue"}, true, ""},
      {{"-continue=true"}, true, ""},
      {{"-continue=false"}, false, ""},
      {{"-continue=false", "-continue"}, true, ""},
      {{"-socketorder=:80,:81"}, false, ":80,:81"},
      {{"-socketorder", ":80,:81", "-continue"}, true, ":80,:81"},
      {{"--socketorder=a"}, false, "a"},
      // Options end at the first other argument, at "--" and at a lone "-".
      {{"a", "-continue"}, false, ""},
      {{"--", "-continue"}, false, ""},
      {{"-", "-continue"}, false, ""},
  };
  for (const auto& c : cases) {
    const auto r = we::ParseFlags("prog", c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    // No exit status means that the program may go on with the flags.
    EXPECT_FALSE(r.exit_status.has_value()) << r.message;
    EXPECT_EQ(r.flags.isChild, c.is_child);
    EXPECT_EQ(r.flags.socketOrder, c.order);
  }
}

TEST(EndlessFlags, ParseRejectsEverythingElseWithTheUsage) {
  struct Case {
    Args args;
    int status;
    std::string first_line;
  };
  // Help exits with 0 and errors with 2. A good flag in front does not save a bad one: -continue
  // -x is still refused.
  const Case cases[] = {
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"-port=80"}, 2, "flag provided but not defined: -port"},
      {{"-continue", "-x"}, 2, "flag provided but not defined: -x"},
      {{"-continue=yes"}, 2, "invalid boolean value \"yes\" for -continue: parse error"},
      {{"-socketorder"}, 2, "flag needs an argument: -socketorder"},
      {{"-=a"}, 2, "bad flag syntax: -=a"},
      {{"---continue"}, 2, "bad flag syntax: ---continue"},
      {{"-h"}, 0, "Usage of prog:"},
      {{"-help"}, 0, "Usage of prog:"},
  };
  for (const auto& c : cases) {
    const auto r = we::ParseFlags("prog", c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    ASSERT_TRUE(r.exit_status.has_value());
    EXPECT_EQ(*r.exit_status, c.status);
    // The first line is the error, or for help the heading of the usage itself. The usage has to
    // be part of the message either way.
    EXPECT_EQ(r.message.substr(0, r.message.find('\n')), c.first_line);
    EXPECT_NE(r.message.find(we::FlagsUsage("prog")), std::string::npos);
  }
  EXPECT_EQ(we::FlagsUsage("./bo"),
            "Usage of ./bo:\n"
            "  -continue\n"
            "    \tlisten on open fd (after forking)\n"
            "  -socketorder string\n"
            "    \tprevious initialization order - used when more than one listener was "
            "started\n");
}

TEST(EndlessFlags, RestartArgsReplaceEverythingFromTheFirstContinue) {
  struct Case {
    Args args;
    Args addresses;
    Args want;
  };
  // The arguments are cut at the first one that is exactly -continue, so a, -continue, b becomes
  // a, -continue. The form -continue=false is no such match: it stays, and the -continue appended
  // after it wins. The order is written for two or more addresses and follows the current list, so
  // an old :2,:1 gives way to :1,:2.
  const Case cases[] = {
      {{}, {":8080"}, {"-continue"}},
      {{"a", "-continue", "b"}, {":8080"}, {"a", "-continue"}},
      {{"-continue"}, {":8080"}, {"-continue"}},
      {{"a", "b"}, {":8080"}, {"a", "b", "-continue"}},
      {{"-continue=false", "x"}, {":8080"}, {"-continue=false", "x", "-continue"}},
      {{"-continue", "-socketorder=:2,:1"}, {":1", ":2"}, {"-continue", "-socketorder=:1,:2"}},
      {{}, {":1", ":2", ":3"}, {"-continue", "-socketorder=:1,:2,:3"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(we::RestartArgs(c.args, c.addresses), c.want) << testing::PrintToString(c.args);
  }
}

TEST(EndlessFlags, SocketOrderGivesPositions) {
  using Map = std::map<std::string, int>;
  EXPECT_EQ(we::SocketOrderOffsets(":8080"), (Map{{":8080", 0}}));
  // The text is split at commas, so the colons inside [::1]:82 stay part of the key.
  EXPECT_EQ(we::SocketOrderOffsets(":81,:80,[::1]:82"),
            (Map{{":81", 0}, {":80", 1}, {"[::1]:82", 2}}));
}

TEST(EndlessFlags, SplitHostPort) {
  struct Case {
    std::string addr;
    std::string host;
    std::string port;
  };
  // Host and port may be empty, the port may be a name such as http, and the brackets around an
  // IPv6 host are removed.
  const Case good[] = {
      {":8080", "", "8080"},       {":", "", ""},
      {":http", "", "http"},       {"127.0.0.1:80", "127.0.0.1", "80"},
      {"[::1]:443", "::1", "443"}, {"localhost:0", "localhost", "0"},
  };
  for (const auto& c : good) {
    std::string error;
    const auto hp = we::SplitHostPort(c.addr, error);
    ASSERT_TRUE(hp.has_value()) << c.addr << ": " << error;
    EXPECT_EQ(hp->host, c.host) << c.addr;
    EXPECT_EQ(hp->port, c.port) << c.addr;
  }
  // An IPv6 host needs its brackets, since ::1:80 does not show where the port begins. A refusal
  // has to fill in error too.
  for (const std::string bad : {"8080", "", "::1:80", "[::1]", "[::1:80", "[::1]x:80"}) {
    std::string error;
    EXPECT_FALSE(we::SplitHostPort(bad, error).has_value()) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}
