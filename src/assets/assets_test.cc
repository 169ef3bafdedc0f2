#include "assets/assets.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace tolvy::assets {
namespace {

TEST(Assets, EveryFileInflatesToItsSize) {
  ASSERT_FALSE(all_assets().empty());
  for (const Asset& asset : all_assets()) {
    Result<std::string> bytes = inflate(asset);
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    EXPECT_EQ(bytes->size(), asset.size) << asset.path;
    EXPECT_EQ(find_asset(asset.path), &asset) << asset.path;
  }
}

// The page talks to the server that the program's own update check asks: one setting of the
// build. The page's own fallback for development (the local server) is left in it only when the
// build's address is that very one.
TEST(Assets, ThePageKnowsNoServerButTheBuildsOwn) {
  constexpr std::string_view kBuilds = TOLVY_SERVER_URL;
  constexpr std::string_view kFallback = "http://127.0.0.1:8787";
  for (const Asset& asset : all_assets()) {
    if (asset.mime != "text/javascript") continue;
    Result<std::string> script = inflate(asset);
    ASSERT_TRUE(script.ok()) << script.error();
    if (kBuilds != kFallback) {
      EXPECT_EQ(script->find(kFallback), std::string::npos) << asset.path;
    }
  }
}

// The page's entry names its script and style sheet by hashed name: both must be embedded with
// the types a web view accepts for a module script and a style sheet, and the fonts beside them.
TEST(Assets, IndexNamesFilesThatAreEmbedded) {
  const Asset* index = find_asset("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->mime, "text/html");
  Result<std::string> html = inflate(*index);
  ASSERT_TRUE(html.ok());
  EXPECT_NE(html->find(R"(<div id="app"></div>)"), std::string::npos);

  std::set<std::string_view> kinds;
  const std::regex ref(R"re((?:src|href)="(/assets/[^"]+)")re");
  for (std::sregex_iterator it(html->begin(), html->end(), ref), end; it != end; ++it) {
    const Asset* file = find_asset((*it)[1].str());
    ASSERT_NE(file, nullptr) << (*it)[1].str();
    kinds.insert(file->mime);
  }
  EXPECT_EQ(kinds, (std::set<std::string_view>{"text/javascript", "text/css"}));

  int fonts = 0;
  for (const Asset& asset : all_assets()) fonts += asset.mime == "font/woff2";
  EXPECT_EQ(fonts, 7);
}

TEST(Assets, UnknownPathsAreNotFound) {
  for (std::string_view path :
       {"", "/", "index.html", "/index.html?x=1", "/assets/", "/INDEX.HTML", "/../index.html"}) {
    EXPECT_EQ(find_asset(path), nullptr) << path;
  }
}

TEST(Assets, DamagedDataFailsToInflate) {
  const Asset& real = *find_asset("/index.html");
  const std::string truncated(real.compressed.substr(0, real.compressed.size() / 2));
  const Asset cases[] = {
      {"/a", "text/plain", "not brotli at all", 10},
      {"/b", "text/plain", truncated, real.size},
      {"/c", "text/plain", real.compressed, real.size - 1},  // longer than recorded
      {"/d", "text/plain", real.compressed, real.size + 1},  // shorter than recorded
  };
  for (const Asset& asset : cases) {
    Result<std::string> bytes = inflate(asset);
    ASSERT_FALSE(bytes.ok()) << asset.path;
    EXPECT_EQ(bytes.error(), "inflate " + std::string(asset.path) + ": damaged data");
  }
}

}  // namespace
}  // namespace tolvy::assets
