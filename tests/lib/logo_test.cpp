/*
 * Tests the logo commands: set_logo copies an image file's bytes into "logo.bin" under the data
 * folder and records the file name in the settings, while reset_logo removes the file and stamps a
 * reset time. The image helpers make real PNG and JPEG bytes with stb_image_write, so the checks
 * run against images that decode. LogoTest writes the source files into its own temporary folder,
 * files_, apart from dir_, where "logo.bin" lives. The tests cover refused content, sizes,
 * unreadable and unwritable paths, resets, three Apps racing on one folder, and how logo_file_name
 * turns a path into a name.
 */
#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <atomic>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "app_fixture.h"
#include "lib/logo.h"

namespace quorvane::testing {
namespace {

// Three channels give 4 × 3 × 3 = 36 bytes, and i * 7 peaks at 245, so every value fits in an
// unsigned char; each row is 4 × 3 = 12 bytes wide.
std::string encode_image(bool png) {
  // A 4×3 gradient, encoded by a real encoder.
  unsigned char pixels[4 * 3 * 3];
  for (int i = 0; i < 36; ++i) pixels[i] = static_cast<unsigned char>(i * 7);
  std::string out;
  // The lambda captures nothing, so it converts to the plain function pointer stb expects; the
  // string to append to arrives through the context pointer, here &out.
  auto sink = [](void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                               static_cast<std::size_t>(size));
  };
  if (png) {
    stbi_write_png_to_func(sink, &out, 4, 3, 3, pixels, 4 * 3);
  } else {
    stbi_write_jpg_to_func(sink, &out, 4, 3, 3, pixels, 90);
  }
  return out;
}

// A real, decodable image of the given size, one grey channel.
std::string encode_grey(int width, int height, bool png) {
  // One grey byte per pixel, so the row stride passed to the PNG writer is just the width.
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height, 0x80);
  std::string out;
  auto sink = [](void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                               static_cast<std::size_t>(size));
  };
  if (png) {
    stbi_write_png_to_func(sink, &out, width, height, 1, pixels.data(), width);
  } else {
    stbi_write_jpg_to_func(sink, &out, width, height, 1, pixels.data(), 90);
  }
  return out;
}

// The smallest GIF: one transparent pixel.
const std::string kGif(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff\x21\xf9\x04\x01\x00\x00\x00\x00"
    "\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b",
    43);

class LogoTest : public AppTest {
 protected:
  std::string write_file(const std::string& name, const std::string& bytes) {
    // The bytes are written in binary mode, so they reach the file exactly as given, NULs and high
    // bytes included.
    const auto path = files_.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  std::string set_logo_args(const std::string& path) { return Json{{"path", path}}.dump(); }
  std::filesystem::path logo_bin() const { return dir_.path() / "logo.bin"; }
  std::string read_logo() const { return read_file(logo_bin()); }

  TempDir files_;
};

TEST_F(LogoTest, SettingPngThenJpegKeepsTheLastFileBytes) {
  const std::string png = encode_image(true), jpeg = encode_image(false);
  Json view = ok_json(app(), "set_logo", set_logo_args(write_file("mark.png", png)));
  EXPECT_EQ(view["hasLogo"], true);
  EXPECT_EQ(view["logoFilename"], "mark.png");
  // The stored file holds the source bytes unchanged, not a re-encoded image.
  EXPECT_EQ(read_logo(), png);

  // A non-ASCII name with spaces and an en dash comes back in logoFilename exactly as written.
  view = ok_json(app(), "set_logo", set_logo_args(write_file("Kanzlei – Zeichen.jpg", jpeg)));
  EXPECT_EQ(view["logoFilename"], "Kanzlei – Zeichen.jpg");
  EXPECT_TRUE(view["logoResetAt"].is_null());
  EXPECT_EQ(read_logo(), jpeg);
}

TEST_F(LogoTest, NonImagesAreRefusedAndChangeNothing) {
  const std::string png = encode_image(true);
  // Each entry fails in a different way: a real GIF in a format that is not accepted, plain text,
  // an empty file, a PNG missing its last 20 bytes, and a JPEG made of the opening marker only.
  const std::pair<std::string, std::string> files[] = {
      {"anim.gif", kGif},
      {"notes.png", "this is text, not a picture"},
      {"empty.png", ""},
      {"cut.png", png.substr(0, png.size() - 20)},
      {"header-only.jpg", "\xff\xd8\xff\xe0"},
  };
  const Json before = ok_json(app(), "get_settings");
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    const std::string text = error_text(app(), "set_logo", set_logo_args(write_file(name, bytes)));
    EXPECT_EQ(text, kUnsupportedImageText);
    EXPECT_EQ(text.size(), 82u);
    // Checked after every refusal: no failed attempt may create the logo file.
    EXPECT_FALSE(std::filesystem::exists(logo_bin()));
  }
  // The whole settings view is compared, so a refusal may not change any field.
  EXPECT_EQ(ok_json(app(), "get_settings"), before);
}

TEST_F(LogoTest, ImagesOver8192PixelsOnASideAreRefused) {
  struct Case {
    int width, height;
    bool png, accepted;
  };
  // A side of 8192 is accepted and 8193 is refused, in either dimension and in either format.
  const Case cases[] = {
      {8192, 1, true, true},  {8193, 1, true, false},  {1, 8193, true, false},
      {8192, 2, false, true}, {8193, 2, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) +
                 (c.png ? " png" : " jpeg"));
    const std::string bytes = encode_grey(c.width, c.height, c.png);
    // The file has no extension, so accepting an image here depends on its content, not on its
    // name.
    const Answer answer = call(app(), "set_logo", set_logo_args(write_file("wide", bytes)));
    EXPECT_EQ(answer.ok, c.accepted) << answer.text;
    if (!c.accepted) {
      EXPECT_EQ(answer.text, kUnsupportedImageText);
    }
  }
}

TEST_F(LogoTest, UnreadableFileGivesTheSystemText) {
  // The message is a fixed prefix followed by the system's text for the failed read.
  EXPECT_EQ(error_text(app(), "set_logo", set_logo_args((files_.path() / "gone.png").string())),
            "Could not read that file: No such file or directory");
  EXPECT_EQ(error_text(app(), "set_logo", set_logo_args(files_.path().string())),
            "Could not read that file: Is a directory");
  // A path with a NUL inside names no file, not the part before the NUL.
  const std::string png = write_file("real.png", encode_image(true));
  // A NUL inside the path makes the read fail as a whole; it is not cut down to the real PNG in
  // front of it.
  EXPECT_EQ(error_text(app(), "set_logo", set_logo_args(png + std::string(1, '\0') + ".gif")),
            "Could not read that file: Invalid argument");
  EXPECT_FALSE(std::filesystem::exists(logo_bin()));
}

TEST_F(LogoTest, UnwritableDirectoryGivesTheSaveText) {
  // The folder is removed first, so opening its lock file fails with "No such file or directory".
  std::filesystem::remove_all(dir_.path() / "gone");
  FakeHost elsewhere(dir_.path() / "gone");
  EXPECT_EQ(set_logo(elsewhere, db(), *keychain_, write_file("a.png", encode_image(true))).error(),
            "Could not save the logo: Could not open the lock file " +
                (dir_.path() / "gone" / "logo.lock").string() + ": No such file or directory");
  // Once the host cannot resolve its folder, set_logo and reset_logo both return the host's text
  // unchanged.
  elsewhere.fail_resolving("no home");
  EXPECT_EQ(set_logo(elsewhere, db(), *keychain_, write_file("a.png", encode_image(true))).error(),
            "no home");
  EXPECT_EQ(reset_logo(elsewhere, db(), *keychain_).error(), "no home");
}

TEST_F(LogoTest, ResetRemovesTheFileAndStampsTheTime) {
  Json view = ok_json(app(), "reset_logo");
  EXPECT_EQ(view["hasLogo"], false);
  const std::string first_reset = view["logoResetAt"];
  // The reset time is written with an explicit +00:00 offset.
  EXPECT_NE(first_reset.find("+00:00"), std::string::npos);

  ok_json(app(), "set_logo", set_logo_args(write_file("m.png", encode_image(true))));
  view = ok_json(app(), "reset_logo");
  EXPECT_FALSE(std::filesystem::exists(logo_bin()));
  EXPECT_TRUE(view["logoFilename"].is_null());
  // Compared as strings: the second reset's stamp must sort after the first one's.
  EXPECT_GT(view["logoResetAt"].get<std::string>(), first_reset);

  view = ok_json(app(), "set_logo", set_logo_args(write_file("m.png", encode_image(true))));
  EXPECT_TRUE(view["logoResetAt"].is_null()) << "setting a logo clears the reset time";
}

// Two images set and a reset, each by its own App on the one data folder (as three processes
// with `--data-dir` on one folder would), round after round. After each round the settings
// and the file agree: a logo is set exactly when "logo.bin" exists, and it holds the bytes of
// the file that logo_filename names.
TEST_F(LogoTest, RacingSetsAndResetsLeaveTheFileAndTheSettingsAgreeing) {
  const std::map<std::string, std::string> images = {{"first.png", encode_image(true)},
                                                     {"second.jpg", encode_image(false)}};
  struct Racer {
    std::unique_ptr<FakeHost> host;
    std::unique_ptr<App> app;
    std::string command, args;
  };
  std::vector<Racer> racers;
  for (const auto& [name, bytes] : images) {
    racers.push_back({nullptr, nullptr, "set_logo", set_logo_args(write_file(name, bytes))});
  }
  racers.push_back({nullptr, nullptr, "reset_logo", "{}"});
  for (auto& racer : racers) {
    // Each racer gets its own host and App on the same data folder, and each is set up once,
    // before the rounds begin.
    racer.host = std::make_unique<FakeHost>(dir_.path());
    AppOptions options;
    options.keychain = keychain_;
    racer.app = std::make_unique<App>(*racer.host, options);
    ASSERT_TRUE(racer.app->setup());
  }

  constexpr int kRounds = 30;
  // A fixed seed gives the same lags on every run.
  std::mt19937 random(11);
  int disagreeing = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Threads spin on go until all of them exist, so they are released together.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (auto& racer : racers) {
      // Each starts a little after the others, by up to the time a set takes to write its
      // file, so every order of file steps and settings steps comes up.
      const auto lag = std::chrono::microseconds(random() % 3000);
      threads.emplace_back([&racer, &go, lag] {
        while (!go.load()) std::this_thread::yield();
        std::this_thread::sleep_for(lag);
        const Answer answer = call(*racer.app, racer.command, racer.args);
        EXPECT_TRUE(answer.ok) << racer.command << ": " << answer.text;
      });
    }
    go.store(true);
    for (auto& thread : threads) thread.join();

    // Read through the fixture's own App, after all three threads have joined.
    const Json view = ok_json(app(), "get_settings");
    const bool file = std::filesystem::exists(logo_bin());
    // The two sides agree when hasLogo matches whether the file exists and, if it does,
    // logoFilename names one of the two images and the file holds exactly that image's bytes.
    bool agree = view["hasLogo"] == file;
    if (agree && file) {
      const auto named = images.find(view["logoFilename"].get<std::string>());
      agree = named != images.end() && named->second == read_logo();
    }
    if (!agree) {
      ++disagreeing;
      ADD_FAILURE() << "round " << round << ": " << view.dump() << (file ? " with" : " without")
                    << " logo.bin";
    }
  }
  // Each disagreeing round is already reported above; this also fails the test on the total.
  EXPECT_EQ(disagreeing, 0);
}

TEST(LogoFileNameTest, LastComponentNamingAFile) {
  // Trailing "/" and "/." are skipped; "..", "/", "." and "" name no file and give nullopt; valid
  // UTF-8 is kept, while the stray byte 0xff becomes U+FFFD.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/home/a/logo.png", "logo.png"},
      {"logo.png", "logo.png"},
      {"/home/a/dir/", "dir"},
      {"/home/a/./x.jpg/.", "x.jpg"},
      {"/home/a/..", std::nullopt},
      {"/", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"/tmp/caf\xc3\xa9.png", "caf\u00e9.png"},
      {"/tmp/bad\xff.png", "bad\uFFFD.png"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(logo_file_name(path), name) << path;
}

}  // namespace
}  // namespace quorvane::testing
