// Article ids: record ids scrambled twice with keys shared with the public site, behind a page
// kind letter and two random letters, escaped for a URL. An obfuscation, not encryption.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// The keyed scrambler. The key must not be empty: start-up refuses an empty key setting.
class SimpleEncrypt {
 public:
  SimpleEncrypt() = default;
  explicit SimpleEncrypt(std::string key) : key_(std::move(key)) {}

  const std::string& Key() const { return key_; }

  std::string EncodeString(std::string_view plain) const;
  std::string EncodeStringByCheck(std::string_view plain) const;
  std::string DecodeString(std::string_view encoded) const;
  // Empty text when the check bytes do not match.
  std::string DecodeStringByCheck(std::string_view encoded) const;

 private:
  std::string DoEncode(std::string_view bytes) const;  // XOR with the key, its own inverse

  std::string key_;
};

// The six scramblers of Article ids; made once at start-up from their settings, read-only after.
struct ArticleKeys {
  SimpleEncrypt SE, SE2, BSE, BSE2, ESE, ESE2;
};
extern ArticleKeys Scramblers;

std::string BEncodeArticleId2ByCheck(std::string_view prefix, const SimpleEncrypt& first,
                                     const SimpleEncrypt& second,
                                     const std::vector<std::string>& ids);
std::vector<std::string> BDecodeArticleId2ByCheck(std::string_view id, const SimpleEncrypt& first,
                                                  const SimpleEncrypt& second);

// Page kinds "content", "bdprivate" and "mailprivate"; any other kind gives "" / nothing.
std::string CommonEncodeArticle(std::string_view kind, const std::vector<std::string>& ids);
std::optional<std::vector<std::string>> CommonDecodeArticle(std::string_view kind,
                                                            std::string_view id);

}  // namespace common
