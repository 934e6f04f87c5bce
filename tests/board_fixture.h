// Test fixture: a powered-on simulated board with helpers to schedule input
// and read what left each port and the SPI bus.
#ifndef VANTREL_TESTS_BOARD_FIXTURE_H
#define VANTREL_TESTS_BOARD_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bridge_timing.h"
#include "sim/board.h"

namespace fixture {

using sim::Nanos;

constexpr Nanos us(Nanos n) { return n * sim::kMicro; }
constexpr Nanos ms(Nanos n) { return n * sim::kMilli; }

// The banner is out by then; input scheduled later meets the running loop.
constexpr Nanos kReady = timing::kBootDone;

inline const std::string kBanner =
    "----------------------------------------------------\r\n"
    "||         Pelloran SPI to UART Test Program       ||\r\n"
    "||                   Ver 0.1                       ||\r\n"
    "----------------------------------------------------\r\n";

// The console lines of one pass of the availability poll that finds room.
inline std::string poll_found_room(int retry = 1) {
  return "SPI_REG_TX_BUFF_AVAIL[1024]\r\nRetry[" + std::to_string(retry) + "] [400]\r\n";
}

inline std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }
inline std::string text(const std::vector<uint8_t>& data) { return {data.begin(), data.end()}; }

// The board the bridge tests power on: the PC build, or in the build of the
// tests for the register-level board (or with VANTREL_BOARD=register) the
// shipped image.
inline bool on_register_board() {
#ifdef VANTREL_REGISTER_BOARD
  return true;
#else
  const char* which = std::getenv("VANTREL_BOARD");
  return which != nullptr && std::string(which) == "register";
#endif
}
inline std::string board_image() {
  return on_register_board() ? sim::Board::shipped_image_path() : sim::Board::default_image_path();
}

// For a test that by nature runs on the PC build only; `why` says why.
#define PC_BUILD_ONLY(why) \
  if (::fixture::on_register_board()) GTEST_SKIP() << (why)

class BoardFixture : public ::testing::Test {
 protected:
  void SetUp() override { board().reset(board_image()); }

  sim::Board& board() { return sim::board(); }
  void host(Nanos at, std::string_view data) { board().host_send(at, bytes(data)); }
  void console(Nanos at, std::string_view data) { board().console_send(at, bytes(data)); }
  void module(Nanos at, std::string_view data) { board().module_output(at, bytes(data)); }
  void module_full(Nanos at, unsigned reads) { board().module_full(at, reads); }
  void run(Nanos until) { board().run_until(until); }
  // Sends each part once the one before has long been handled; returns when
  // the last has been.
  Nanos host_in_turn(const std::vector<std::string>& parts, Nanos at = kReady) {
    for (const std::string& part : parts) {
      host(at, part);
      at += ms(100);
    }
    return at;
  }

  std::string console_out() { return text(board().console_out()); }
  // The console after the banner, which every run prints first.
  std::string trace() {
    std::string all = console_out();
    EXPECT_EQ(all.substr(0, kBanner.size()), kBanner);
    return all.size() < kBanner.size() ? std::string() : all.substr(kBanner.size());
  }
  std::string host_out() { return text(board().host_out()); }
  // Payloads of the write frames the module received, in order.
  std::vector<std::string> frames() {
    std::vector<std::string> payloads;
    for (const auto& frame : board().module().frames()) {
      EXPECT_TRUE(frame.well_formed);
      payloads.push_back(text(frame.payload));
    }
    return payloads;
  }
};

// Host input sent in turn, and the write frames it must give.
struct FramesCase {
  const char* name;
  std::vector<std::string> sent;  // each part starts after the one before was handled
  std::vector<std::string> frames;
};

inline void PrintTo(const FramesCase& c, std::ostream* os) { *os << c.name; }

// Instantiated with tables in several files; the test itself is in host_units_test.cpp.
class Frames : public BoardFixture, public ::testing::WithParamInterface<FramesCase> {};

inline std::string case_name(const ::testing::TestParamInfo<FramesCase>& info) { return info.param.name; }

// A directory of the test's own, removed with all in it: runs side by side
// (two builds, two users, two clones) never meet in the temporary folder.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = ::testing::TempDir() + "vantrel-test-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern + "/";
    EXPECT_FALSE(path_.empty()) << "no temporary directory";
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  std::string operator/(const std::string& name) const { return path_ + name; }

 private:
  std::string path_;
};

}  // namespace fixture

#endif  // VANTREL_TESTS_BOARD_FIXTURE_H
