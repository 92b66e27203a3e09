// HTML cleaning over announcement bodies as operators paste them (tables, paragraphs and styled
// spans around Chinese text) of 10 KB, 100 KB and 1 MB: the parser alone, the parse with our
// writer, and the whole cleaning, in MB/s; then bodies built to hurt the parser, each cleaned in
// a child process whose time and peak memory are reported.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBO_BENCH=ON
//   ninja -C build-bench html_clean_bench
//   build-bench/html_clean_bench            # MB/s
//   build-bench/html_clean_bench --hostile  # time and peak memory of the hostile bodies
#include <gumbo.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/html_clean.hpp"
#include "common/html_tree.hpp"

namespace {

// Appends into one reserved buffer, so the multi-megabyte bodies grow without reallocating. n must
// not be negative: the product is unsigned, and reserve would be asked for a huge size.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * n);
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A body of about `size` bytes, the same for every run.
std::string AnnouncementBody(std::size_t size) {
  static const std::vector<std::string> kWords = {
      "招标", "公告", "项目",   "名称", "采购", "代理", "机构", "联系",   "电话",   "地址",
      "预算", "金额", "万元",   "投标", "截止", "时间", "开标", "地点",   "评标",   "办法",
      "资格", "要求", "供应商", "具备", "政府", "规定", "条件", "本项目", "不接受", "联合体"};
  // The fixed seed makes each run of one build draw the same numbers and so measure the same body.
  // Another standard library may map them differently, because the distribution's algorithm is not
  // standardised.
  std::mt19937 rng(12);
  // Both ends are inclusive, hence the size() - 1 where a word is picked.
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto words = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += kWords[pick(0, static_cast<int>(kWords.size()) - 1)];
    return s;
  };
  std::string body = "<html><head><meta charset=\"utf-8\"><title>" + words(8) +
                     "</title><style>p{margin:0}</style></head><body>\n";
  // The size is tested only between blocks, so the body ends at or above the requested size, by up
  // to one block plus the closing tags.
  while (body.size() < size) {
    // Of ten equally likely kinds, 0-2 give a styled paragraph, 3-4 a div, 5 a heading, 6-8 a
    // table and 9 a contact line, so about 30% of the blocks are tables.
    const int kind = pick(0, 9);
    if (kind < 3) {
      body +=
          "<p style=\"text-indent:2em;line-height:150%\"><span style=\"font-size:14px;"
          "font-family:宋体\">" +
          words(pick(10, 50)) + "</span></p>\n";
    } else if (kind < 5) {
      body +=
          "<div class=\"MsoNormal\" align=\"left\"><span lang=\"EN-US\" "
          "style=\"font-size:12.0pt\">" +
          words(12) + "&nbsp;" + std::to_string(pick(1, 99999)) + "</span></div>\n";
    } else if (kind < 6) {
      body += "<h3>" + words(4) + "</h3>\n";
    } else if (kind < 9) {
      body +=
          "<table border=\"1\" cellspacing=\"0\" cellpadding=\"0\" width=\"600\" "
          "style=\"border-collapse:collapse\">\n<tbody>";
      // The row and cell counts are drawn once, in the initialiser, and counted down. A pick in
      // the loop condition would be drawn again on each pass.
      for (int r = pick(2, 8); r > 0; --r) {
        body += "<tr>";
        for (int c = pick(2, 6); c > 0; --c) {
          // The first literal must become a std::string, since two character pointers cannot be
          // added. About one cell in ten gets a colspan.
          body += std::string(
                      "<td width=\"120\" valign=\"top\" style=\"border:solid windowtext "
                      "1.0pt;padding:0cm 5.4pt\"") +
                  (pick(0, 9) == 0 ? " colspan=\"2\"" : "") +
                  "><p align=\"center\"><span style=\"font-size:10.5pt\">" + words(pick(1, 5)) +
                  "</span></p></td>";
        }
        body += "</tr>\n";
      }
      body += "</tbody></table>\n";
    } else {
      body += "<p>联系人：" + words(1) + "<br>电话：0" + std::to_string(pick(10, 999)) + "-" +
              std::to_string(pick(1000000, 9999999)) + "<br/>地址：" + words(6) + "</p>\n";
    }
  }
  return body + "</body></html>";
}

// The first call builds all three bodies, which then live until exit, so callers may hold the
// reference. A size other than 10240 or 102400 gets the 1 MB body.
const std::string& Body(std::int64_t size) {
  static const std::string k10 = AnnouncementBody(10 << 10);
  static const std::string k100 = AnnouncementBody(100 << 10);
  static const std::string k1m = AnnouncementBody(1 << 20);
  return size == 10 << 10 ? k10 : size == 100 << 10 ? k100 : k1m;
}

// These arguments must stay equal to the sizes Body compares against. A new one would silently run
// on the 1 MB body under its own label.
void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(10 << 10)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
}

void BM_GumboParse(benchmark::State& state) {
  const std::string& body = Body(state.range(0));
  GumboOptions options = kGumboDefaultOptions;
  // Zero stops the parser from recording errors, so the figure holds tree building alone.
  options.max_errors = 0;
  for (auto _ : state) {
    GumboOutput* output = gumbo_parse_with_options(&options, body.data(), body.size());
    benchmark::DoNotOptimize(output);
    // Freeing the tree is kept off the clock.
    state.PauseTiming();
    gumbo_destroy_output(&options, output);
    state.ResumeTiming();
  }
  // Counts the real length, which is a little above the nominal size, so that MB/s comes out
  // right.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_GumboParse)->Apply(Sizes);

void BM_ParseAndWrite(benchmark::State& state) {
  const std::string& body = Body(state.range(0));
  const common::TreeLimits limits{256u << 20, std::chrono::seconds(60)};
  for (auto _ : state) {
    benchmark::DoNotOptimize(common::RenderHtmlDocument(body, limits));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ParseAndWrite)->Apply(Sizes);

void BM_ClearHtml(benchmark::State& state) {
  const std::string& body = Body(state.range(0));
  // Made once outside the loop, so its construction is not part of the figure.
  const common::Cut cut = common::NewCut();
  for (auto _ : state) {
    const common::Cleaned cleaned = cut.ClearHtml(body);
    if (!cleaned.ok()) state.SkipWithError(cleaned.refusal.c_str());
    benchmark::DoNotOptimize(cleaned);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ClearHtml)->Apply(Sizes);

// ---- Hostile bodies, one child process each -------------------------------------------------

std::string ReopenedFormatting() {
  // The ids differ because an HTML parser keeps at most three identical formatting elements on its
  // list. No </b> follows, so all 400 stay listed, and after each of the first 500 </div> the x
  // reopens them: 500 * 400 = 200,000 elements.
  std::string opened;
  for (int i = 0; i < 400; ++i) opened += "<b id=" + std::to_string(i) + ">";
  std::string body = Repeat("<div>", 500) + opened + Repeat("</div>x", 500);
  return body + Repeat(Repeat("<div>", 500) + Repeat("</div>x", 500), 100);
}

// Runs work in a forked process, so each case has its own peak and a crash does not end the
// series. The time includes the fork and the child's exit.
void RunInChild(const char* name, const std::function<void()>& work) {
  std::fflush(stdout);  // the child would print what is buffered a second time
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    work();
    // _exit skips the static destructors and the stdio flush inherited from the parent, so work
    // must flush whatever it prints.
    _exit(0);
  }
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child, where RUSAGE_CHILDREN would give the largest of all
  // so far.
  wait4(pid, &status, 0, &usage);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Linux gives ru_maxrss in kilobytes, so 51200 prints as 50 MB.
  std::printf("%-58s %8.3f s %8ld MB peak%s\n", name, seconds, usage.ru_maxrss / 1024,
              WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : " (child failed)");
}

// The body is built before the fork and so is not timed. A refusal counts as a normal result: the
// child prints the reason and exits with 0.
void CleanInChild(const char* name, const std::string& body) {
  RunInChild(name, [&] {
    const common::Cleaned cleaned = common::NewCut().ClearHtml(body);
    std::printf("  %s: %s\n", name, cleaned.ok() ? "cleaned" : cleaned.refusal.c_str());
    std::fflush(stdout);
  });
}

void Hostile() {
  // The baseline to read the other peaks against.
  RunInChild("nothing (the child's own size)", [] {});
  CleanInChild("1 MB announcement body", AnnouncementBody(1 << 20));
  CleanInChild("20000 unclosed divs (100 KB)", Repeat("<div>", 20000));
  CleanInChild("end tags the parser ignores (130 KB)", Repeat("<div><table></div></table>", 5000));
  CleanInChild("formatting reopened 20M times (130 KB)", ReopenedFormatting());
  // 999 divs take 4995 bytes and a paragraph 7, so (5242880 - 5000) / 7 = 748268 paragraphs bring
  // the body to 5242871 bytes, just under 5 MB.
  CleanInChild("999 divs, then 5 MB of paragraphs",
               Repeat("<div>", 999) + Repeat("<p></p>", ((5 << 20) - 5000) / 7));
  CleanInChild("999 spans, then 5 MB of unknown end tags",
               Repeat("<span>", 999) + Repeat("</x>", ((5 << 20) - 6000) / 4));
  CleanInChild("5 MB of line breaks", Repeat("x<br>", (5 << 20) / 5));
  CleanInChild("1 MB of line breaks", Repeat("x<br>", (1 << 20) / 5));
  // The same input as the second case, without the cleaning around it. The tree is left to the
  // child's exit.
  RunInChild("parser alone, errors off: 20000 unclosed divs", [] {
    const std::string body = Repeat("<div>", 20000);
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    gumbo_parse_with_options(&options, body.data(), body.size());
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Tested before the benchmark library sees the arguments, and only as the first one.
  if (argc > 1 && std::strcmp(argv[1], "--hostile") == 0) {
    Hostile();
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
