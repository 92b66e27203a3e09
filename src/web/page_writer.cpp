/*
 * Negotiates and applies compression for a page. EncodePage asks ChoosePageEncoding for a name,
 * passes it to Compress, and falls back to the untouched body whenever a step yields nothing.
 */
#include "web/page_writer.hpp"

#include <zlib.h>

namespace web {

// The client's order decides: "br, deflate, gzip" gives "deflate". The result views a string
// literal, not the header, so it may outlive the argument.
std::string_view ChoosePageEncoding(std::string_view accept_encoding) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  while (true) {
    const std::size_t comma = accept_encoding.find(',');
    const std::string_view entry = trim(accept_encoding.substr(0, comma));
    if (entry == "gzip") return "gzip";
    if (entry == "deflate") return "deflate";
    if (comma == std::string_view::npos) return "";
    accept_encoding.remove_prefix(comma + 1);
  }
}

std::optional<std::string> Compress(std::string_view data, std::string_view encoding, int level) {
  int window_bits;
  if (encoding == "gzip") {
    // Adding 16 to the window bits makes zlib write a gzip wrapper; plain 15 gives the zlib one.
    window_bits = 15 + 16;
  } else if (encoding == "deflate") {
    window_bits = 15;
  } else {
    return std::nullopt;
  }
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  std::string out;
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete
  // the stream.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  // Read before deflateEnd releases the stream; out is later cut down to this size.
  const std::size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(written);
  return out;
}

EncodedPage EncodePage(std::string body, std::optional<std::string_view> accept_encoding,
                       bool enable_gzip) {
  if (!enable_gzip || !accept_encoding) return {std::move(body), ""};
  const std::string_view enc = ChoosePageEncoding(*accept_encoding);
  if (enc.empty()) return {std::move(body), ""};
  // Compress only views body, which therefore is still whole if packing fails.
  auto packed = Compress(body, enc, Z_BEST_SPEED);
  if (!packed) return {std::move(body), ""};
  return {std::move(*packed), enc};
}

}  // namespace web
