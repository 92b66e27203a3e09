// Reads the first sheet of a workbook into row documents, as the bulk import does, and prints
// what it took: rows, fields, seconds and the process's peak resident memory.
//
// usage: xlsx_read FILE [file|memory]
//   file    the archive is read from the file piece by piece (an upload spilled to disk)
//   memory  the whole file is read into memory first (an upload kept in memory)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "records/xlsx_reader.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: xlsx_read FILE [file|memory]\n";
    return 2;
  }
  const std::string path = argv[1];
  const std::string mode = argc > 2 ? argv[2] : "file";
  const auto start = std::chrono::steady_clock::now();
  std::size_t rows = 0, fields = 0;
  const auto count = [&](common::Document&& row) {
    ++rows;
    fields += row.size();
    return true;
  };
  std::string error;
  if (mode == "memory") {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string bytes = ss.str();
    error = records::ForEachVtRow(bytes, count);
  } else {
    error = records::ForEachVtRow(records::XlsxFile{path}, count);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf(
      "{\"rows\": %zu, \"fields\": %zu, \"seconds\": %.3f, \"peak_rss_mb\": %.1f, "
      "\"error\": \"%s\"}\n",
      rows, fields, seconds, static_cast<double>(usage.ru_maxrss) / 1024.0, error.c_str());
  return error.empty() ? 0 : 1;
}
