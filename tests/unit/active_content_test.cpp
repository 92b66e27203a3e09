/*
 * Checks which HTML bodies HasActiveContent reports as able to run script in a browser, and that
 * it still gives an answer for bodies beyond the cleaner's limits on nesting and size.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/html_clean.hpp"

namespace {

// Addresses are judged as a browser reads them: "jav&#x61;script:" becomes "javascript:" once the
// reference is resolved, and a tab or carriage return inside the scheme is ignored.
TEST(HasActiveContent, FindsWhatRunsInABrowserAndNothingElse) {
  const struct {
    const char* body;
    bool active;
  } cases[] = {
      {"<script>alert(9)</script>", true},
      {"<p>a</p><SCRIPT src=x></SCRIPT>", true},
      {"<svg><script>alert(1)</script></svg>", true},
      {"<img src=x onerror=alert(1)>", true},
      {"<div\nonclick='x()'>a</div>", true},
      {"<a href=\"javascript:alert(1)\">a</a>", true},
      {"<a href=\"  JavaScript:alert(1)\">a</a>", true},
      {"<a href=\"java&#13;script:alert(1)\">a</a>", true},
      {"<a href=\"jav&#x61;script:alert(1)\">a</a>", true},
      {"<a href=\"java\tscript:x\">a</a>", true},
      {"<iframe src=javascript:x></iframe>", true},
      // Text that only talks about them is no markup.
      {"<p>&lt;script&gt;alert(9)&lt;/script&gt;</p>", false},
      {"<p>onclick=1 and javascript: in words</p>", false},
      {"<p>a &gt; b onload=x</p>", false},
      {"<table><tr><td data-one=\"1\">1</td></tr></table>", false},
      {"<a href=\"https://example.org/javascript:x\">a</a>", false},
      {"<p>招标公告</p><br/>正文", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(common::HasActiveContent(c.body), c.active) << c.body;
}

TEST(HasActiveContent, LooksAtABodyPastTheCleanersBoundsAsItStands) {
  // Ten levels more than the cleaner's limit. The nesting alone must not count as active, or the
  // second check would prove nothing.
  std::string deep;
  for (std::size_t i = 0; i < common::kCleanMaxNesting + 10; ++i) deep += "<div>";
  EXPECT_FALSE(common::HasActiveContent(deep + "text"));
  EXPECT_TRUE(common::HasActiveContent(deep + "<img src=x onerror=alert(1)>"));
  // The tag begins only after kCleanMaxBytes of text, so a search that stopped at the limit would
  // miss it.
  EXPECT_TRUE(common::HasActiveContent(std::string(common::kCleanMaxBytes, 'a') + "<script>"));
}

}  // namespace
