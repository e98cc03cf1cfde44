// MediaHeader against files made by ffmpeg, with ffprobe's duration as the
// reference: moov last, moov first (+faststart) and an
// ID3v2.3-tagged MP3.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/src/core/proxy/play/media_header.h"

namespace zq {
namespace {

// Returns what the command prints on standard output. A pipe that cannot be opened gives an empty
// string, the same as a command that prints nothing, and the exit status is dropped.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof(buf), p)) out += buf;
  pclose(p);
  return out;
}

std::vector<uint8_t> Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

class MediaHeaderFiles : public ::testing::Test {
 protected:
  // Runs once before the first test, so both tests read the same three files. A failing ffmpeg
  // ends the setup at its ASSERT_EQ.
  static void SetUpTestSuite() {
    dir_ = new std::string(Shell("mktemp -d"));
    // mktemp ends the path with a newline, which would split the shell commands built from it
    // below.
    dir_->pop_back();
    const std::string src =
        "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=25:duration=7.3 "
        "-f lavfi -i sine=frequency=440:duration=7.3 -shortest -c:v libx264 -preset ultrafast "
        "-c:a aac ";
    // Without a flag ffmpeg writes moov after the media data; +faststart moves it to the front, so
    // the two files take different ways through DurationMs.
    ASSERT_EQ(0, std::system((src + *dir_ + "/tail.mp4").c_str()));
    ASSERT_EQ(0, std::system((src + "-movflags +faststart " + *dir_ + "/fast.mp4").c_str()));
    ASSERT_EQ(0, std::system(("ffmpeg -loglevel error -y -f lavfi -i sine=frequency=440:duration=5 "
                              "-c:a libmp3lame -b:a 128k -id3v2_version 3 -metadata title=t " +
                              *dir_ + "/a.mp3").c_str()));
  }
  static void TearDownTestSuite() {
    std::system(("rm -rf " + *dir_).c_str());
    delete dir_;
  }
  // ffprobe prints seconds, so 7.3 becomes 7300. Output that does not start with a number becomes
  // 0.
  static double ProbeMs(const std::string& file, const char* stream) {
    const std::string out =
        Shell("ffprobe -v error -select_streams " + std::string(stream) +
            " -show_entries stream=duration -of csv=p=0 " + file);
    return std::atof(out.c_str()) * 1000;
  }
  static std::string* dir_;
};
std::string* MediaHeaderFiles::dir_ = nullptr;

// Feeds the file in 16 KiB pieces, as a download would bring it, then asks for the time at the
// file's end, which is the whole duration. Returns 0 when the header was not parsed.
uint64_t DurationMs(const std::vector<uint8_t>& file, bool mp3, int* type) {
  MediaHeader h("[E2E]", [] { return int64_t{0}; });
  int state = 0;
  for (size_t off = 0; off < file.size(); off += 16384) {
    const size_t n = std::min<size_t>(16384, file.size() - off);
    state = h.WriteHeader(mp3, file.data() + off, n, off, file.size());
    if (state == MediaHeader::kParsed || state == MediaHeader::kFailed) break;
    // Going back one piece cancels the loop's own step: with a header at 50000, off becomes 33616
    // and the next piece starts at 50000.
    if (state == MediaHeader::kMore && h.header_offset() > off + n) {
      // The header lies behind the media data: the owner skips ahead.
      off = h.header_offset() - 16384;
    }
  }
  *type = h.media_type();
  if (state != MediaHeader::kParsed) return 0;
  uint64_t ms = 0;
  h.GetTimeByOffset(file.size(), &ms);
  return ms;
}

TEST_F(MediaHeaderFiles, Mp4DurationMatchesFfprobe) {
  for (const char* name : {"tail.mp4", "fast.mp4"}) {
    const std::string path = *dir_ + "/" + name;
    int type = 0;
    const double ms = static_cast<double>(DurationMs(Read(path), false, &type));
    EXPECT_EQ(MediaHeader::kMp4, type) << name;
    // First track: video at 25 fps, so one frame is 40 ms.
    EXPECT_NEAR(ProbeMs(path, "v:0"), ms, 40.0) << name;
  }
}

TEST_F(MediaHeaderFiles, Mp3DurationMatchesFfprobe) {
  const std::string path = *dir_ + "/a.mp3";
  int type = 0;
  const double ms = static_cast<double>(DurationMs(Read(path), true, &type));
  EXPECT_EQ(MediaHeader::kMp3, type);
  // One MPEG-1 Layer III frame at 44.1 kHz is about 26 ms.
  EXPECT_NEAR(ProbeMs(path, "a:0"), ms, 27.0);
}

}  // namespace
}  // namespace zq
