// A 1 GiB PUT and GET through the share server (curl as the client): the data arrives whole and
// the server's resident memory stays flat, since bodies are streamed in pieces.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "talk/tests/support/share_fixture.h"

namespace fs = std::filesystem;
using namespace tvd_test;

namespace {

// Peak resident memory of this process (the server runs in it) in KiB, since the last reset.
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

class BigFileTest : public ShareServerFixture {};

}  // namespace

TEST_F(BigFileTest, OneGibPutAndGetKeepMemoryFlat) {
  TempDir docs("big"), local("big_local");
  const off_t size = off_t{1} << 30;
  const fs::path src = local.path / "src.bin";
  {
    // A pattern that differs per MiB, so misplaced pieces are caught.
    std::ofstream out(src, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (off_t mib = 0; mib < (size >> 20); ++mib) {
      for (size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>(mib * 7 + i / 4096);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  std::string url = share(docs.str());
  std::string out;
  reset_peak_rss();
  const long before = peak_rss_kib();
  ASSERT_EQ(run_command({"curl", "-sS", "-f", "-T", src.string(), url + "big.bin"}, &out, 300), 0) << out;
  ASSERT_EQ(fs::file_size(docs.path / "big.bin"), static_cast<uintmax_t>(size));
  const fs::path back = local.path / "back.bin";
  ASSERT_EQ(run_command({"curl", "-sS", "-f", "-o", back.string(), url + "big.bin"}, &out, 300), 0) << out;
  const long after = peak_rss_kib();
  ASSERT_EQ(run_command({"cmp", src.string(), back.string()}, &out), 0) << out;
  ASSERT_EQ(run_command({"cmp", src.string(), (docs.path / "big.bin").string()}, &out), 0) << out;
  ASSERT_GT(before, 0);
  // A few pieces in flight, never the file: well under 64 MiB of growth for 1 GiB each way.
  EXPECT_LT(after - before, 64 * 1024) << "peak RSS grew from " << before << " KiB to " << after << " KiB";
}
