// Shared set-up of the template tests: a private template folder and short render calls.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "template/render.hpp"

class TemplateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tpl-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void Write(const std::string& name, std::string_view text) {
    const auto path = dir_ / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // Data written as JSON (numbers are then 64-bit floats, as from page scripts).
  static common::Value Json(std::string_view json) {
    auto v = common::ParseJson(json);
    EXPECT_TRUE(v.has_value()) << json;
    return v.value_or(common::Value());
  }

  tpl::Rendered Render(std::string text, const common::Value& data = {}) {
    return tpl::RenderTemplateText(dir_, "page.html", std::move(text), data, ctx_);
  }

  // The page, or the error text marked so that a comparison shows it.
  std::string Page(std::string text, const common::Value& data = {}) {
    const tpl::Rendered r = Render(std::move(text), data);
    if (!r.ok()) return "ERROR: " + r.error;
    return r.body;
  }

  std::filesystem::path dir_;
  tpl::TemplateContext ctx_;
};
