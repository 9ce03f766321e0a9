#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/fake_backend.h"
#include "support/signed_packages.h"
#include "support/temp_dir.h"
#include "updater/updater.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::FakeBackend;
using testing::FakeReply;
using testing::write_text;

const fs::path kTinyProgram = fs::path(QUORVEL_BINARY_DIR) / "tests" / "tiny_self_updater";

// Lays out the application folder of `version`: the tiny program and its VERSION file.
void lay_out(const fs::path& folder, const std::string& version) {
  fs::create_directories(folder);
  fs::copy_file(kTinyProgram, folder / "tiny", fs::copy_options::overwrite_existing);
  write_text(folder / "VERSION", version);
}

TEST(SelfUpdateEndToEnd, ATinyProgramUpdatesItselfAndTheNewVersionRuns) {
  testing::TempDir dir;
  FakeBackend backend;
  auto keys = testing::make_minisign_keys(dir / "keys");
  fs::path installed = dir / "apps" / "quorvel-plugin-manager";
  lay_out(installed, "1.0.0");
  lay_out(dir / "v2" / "quorvel-plugin-manager", "2.0.0");
  fs::path package = dir / "v2.tar.gz";
  testing::make_tar_gz(package, dir / "v2", "quorvel-plugin-manager");
  std::string signature = testing::minisign_sign(keys, package, "version:2.0.0");
  backend.serve_file("/files/v2.tar.gz", testing::read_text(package));
  nlohmann::json document = {{"version", "2.0.0"}, {"notes", "The second version."}};
  document["platforms"][this_target() + "-" + this_arch()] = {
      {"url", backend.url("/files/v2.tar.gz")}, {"signature", testing::base64_of(signature)}};
  backend.function("manager-check-update", FakeReply::json(document.dump()));

  ProcessSpec spec;
  spec.argv = {(installed / "tiny").string(), backend.functions_base_url(), keys.setting()};
  spec.env_unset = {"GTK_OVERLAY_SCROLLING"};
  spec.timeout = std::chrono::seconds(60);
  auto output = run_process(spec);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->exit_code, 0) << output->err;
  // The new version ran in the same process, with the same arguments and the environment the
  // user started the old one with (not the choice the old one made for itself), and found itself
  // current.
  EXPECT_EQ(output->out,
            "running 1.0.0, scrollbars unset\nrunning 2.0.0, scrollbars unset\n"
            "answer \"no update available\"\n");
  EXPECT_EQ(testing::read_text(installed / "VERSION"), "2.0.0");
  EXPECT_EQ(testing::names_in(dir / "apps"), std::vector<std::string>{"quorvel-plugin-manager"});
  auto queries = backend.requests_of("manager-check-update");
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].query.at("current_version"), "1.0.0");
  EXPECT_EQ(queries[1].query.at("current_version"), "2.0.0");
}

}  // namespace
}  // namespace quorvel
