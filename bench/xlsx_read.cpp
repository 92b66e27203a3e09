// Reads the first sheet of a workbook into row documents, as the bulk import does, and prints
// what it took: rows, fields, seconds and the process's peak resident memory.
//
// usage: xlsx_read FILE [file|memory|cells]
//   file    the archive is read from the file piece by piece (an upload spilled to disk)
//   memory  the whole file is read into memory first (an upload kept in memory)
//   cells   from the file, the sheet's cells only, without building row documents
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "records/xlsx_reader.hpp"

namespace {

// The high-water mark of this process's resident memory (VmHWM). Unlike ru_maxrss it starts
// afresh at exec, so the launching process's size does not show.
double PeakRssMb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

}  // namespace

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
  if (mode == "cells") {
    error = records::ReadFirstSheet(records::XlsxFile{path},
                                    [&](std::uint32_t, std::span<const records::SheetCell> cells) {
                                      ++rows;
                                      fields += cells.size();
                                      return true;
                                    });
  } else if (mode == "memory") {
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
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::printf(
      "{\"rows\": %zu, \"fields\": %zu, \"seconds\": %.3f, \"cpu_seconds\": %.3f, "
      "\"peak_rss_mb\": %.1f, \"error\": \"%s\"}\n",
      rows, fields, seconds, cpu, PeakRssMb(), error.c_str());
  return error.empty() ? 0 : 1;
}
