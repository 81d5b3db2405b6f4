// The pieces under the speech services: shutil.which, WAV files, form
// bodies, the key's transport rule and the text of engine failures.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/voice/engine_io.hpp"
#include "core/voice/transcription.hpp"
#include "vt/errors.hpp"
#include "vt/multipart.hpp"
#include "vt/subprocess.hpp"
#include "vt/wav.hpp"

namespace fs = std::filesystem;

namespace {

// mkdtemp fills in the X characters in place, which is why the template is a writable array and
// not a string literal. The directory and everything in it go away when the object leaves scope,
// so a test that fails early still cleans up.
struct TempDir {
  fs::path path;
  TempDir() {
    char templ[] = "/tmp/voice_io_XXXXXX";
    path = mkdtemp(templ);
  }
  ~TempDir() { fs::remove_all(path); }
};

// The stream is a temporary and closes at the end of its statement, before the mode changes. The
// mode is replaced, not added to: 0700 with exec, 0600 without.
void touch(const fs::path& p, bool exec) {
  std::ofstream(p) << "#!/bin/sh\n";
  fs::permissions(p, exec ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

// Swaps PATH for the whole process and puts it back at scope end. had tells an unset PATH from an
// empty one, so an unset variable is removed again and not left as "".
struct PathGuard {
  std::string old;
  bool had;
  explicit PathGuard(const std::string& value) {
    const char* v = getenv("PATH");
    had = v != nullptr;
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (had) old = v;
    setenv("PATH", value.c_str(), 1);
  }
  ~PathGuard() {
    if (had) setenv("PATH", old.c_str(), 1);
    else unsetenv("PATH");
  }
};

}  // namespace

TEST(Which, SearchesPathLikeShutil) {
  TempDir a, b;
  touch(a.path / "tool", false);  // not executable: skipped
  touch(b.path / "tool", true);
  fs::create_directory(a.path / "dirtool");
  // Declared after the directories, so PATH is restored before they are deleted. The order a, then
  // b matters: the search must pass over the plain file in a and go on to b.
  PathGuard guard(a.path.string() + ":" + b.path.string());
  EXPECT_EQ(vt::subprocess::which("tool"), (b.path / "tool").string());
  EXPECT_EQ(vt::subprocess::which("dirtool"), std::nullopt);
  EXPECT_EQ(vt::subprocess::which("missing"), std::nullopt);
  // A name with a slash is checked as it stands, without a search, but it still has to be
  // executable.
  EXPECT_EQ(vt::subprocess::which((b.path / "tool").string()), (b.path / "tool").string());
  EXPECT_EQ(vt::subprocess::which((a.path / "tool").string()), std::nullopt);
  // The explicit length 5 keeps the NUL inside the name; a plain literal would end at "to".
  EXPECT_EQ(vt::subprocess::which(std::string("to\0ol", 5)), std::nullopt);
}

// An empty PATH must not fall back to a default list of directories, while a name with a slash
// does not depend on PATH at all.
TEST(Which, EmptyPathFindsNothing) {
  PathGuard guard("");
  EXPECT_EQ(vt::subprocess::which("sh"), std::nullopt);
  EXPECT_EQ(vt::subprocess::which("/bin/sh"), "/bin/sh");
}

TEST(Wav, HeaderAndReadBack) {
  const std::int16_t samples[] = {0, 1, -1, 32767, -32768, 12345};
  const std::string file = vt::wav::pcm16_file(16000, 1, samples, 6);
  // 44 header bytes plus 6 samples of 2 bytes each.
  ASSERT_EQ(file.size(), 44u + 12u);
  EXPECT_EQ(file.substr(0, 4), "RIFF");
  EXPECT_EQ(file.substr(8, 8), "WAVEfmt ");
  auto back = vt::wav::read_pcm16(file);
  EXPECT_EQ(back.sample_rate, 16000u);
  EXPECT_EQ(back.channels, 1);
  EXPECT_EQ(back.samples, std::vector<std::int16_t>(samples, samples + 6));
  // A LIST chunk before the data, as ffmpeg writes, is skipped.
  std::string listed = file.substr(0, 36) + std::string("LIST\x04\x00\x00\x00INFO", 12) + file.substr(36);
  // The 12 bytes go in at offset 36, between the fmt chunk and the data chunk. The RIFF size field
  // is not raised to match, so the reader must cope with one that is too small.
  EXPECT_EQ(vt::wav::read_pcm16(listed).samples.size(), 6u);
  EXPECT_THROW(vt::wav::read_pcm16("RIFF"), vt::ValueError);
  // The first 36 bytes end right after the fmt chunk, so there is no data chunk to find.
  EXPECT_THROW(vt::wav::read_pcm16(file.substr(0, 36)), vt::ValueError);
  EXPECT_THROW(vt::wav::pcm16_header(0, 1, 0), vt::ValueError);
}

// Names and file names are escaped, so a quote or line break in them cannot end the header line: a
// quote becomes %22, CR %0D and LF %0A. A content type is not escaped; one holding a line break or
// NUL is refused.
TEST(Multipart, PartsQuotingAndRefusals) {
  auto body = vt::multipart::encode({{"model", "whisper-1", std::nullopt, std::nullopt},
                                     {"fi\"le", "DATA", "a\r\nb.webm", "audio/webm;codecs=opus"}});
  EXPECT_EQ(body.boundary.size(), 32u);
  EXPECT_EQ(body.content_type(), "multipart/form-data; boundary=" + body.boundary);
  const std::string b = "--" + body.boundary;
  // The part without a file name or type gets neither field, and the last boundary carries a
  // trailing "--" that closes the body.
  EXPECT_EQ(body.bytes, b + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n" + b +
                            "\r\nContent-Disposition: form-data; name=\"fi%22le\"; filename=\"a%0D%0Ab.webm\"\r\n"
                            "Content-Type: audio/webm;codecs=opus\r\n\r\nDATA\r\n" + b + "--\r\n");
  EXPECT_THROW(vt::multipart::encode({{"f", "x", "a", std::string("audio/x\r\nEvil: 1")}}), vt::ValueError);
  EXPECT_THROW(vt::multipart::encode({{"f", "x", "a", std::string("audio\0x", 7)}}), vt::ValueError);
}

TEST(EngineIo, KeyTravelsOnlyOverTlsOrLoopback) {
  EXPECT_EQ(vt::voice::openai_url("https://api.openai.com", "/v1/audio/speech"), "https://api.openai.com/v1/audio/speech");
  // A slash at the end of the base is dropped before the path is joined, so no double slash
  // appears.
  EXPECT_EQ(vt::voice::openai_url("https://proxy.example/openai/", "/v1/x"), "https://proxy.example/openai/v1/x");
  EXPECT_EQ(vt::voice::openai_url("http://127.0.0.1:8080", "/v1/x"), "http://127.0.0.1:8080/v1/x");
  EXPECT_EQ(vt::voice::openai_url("http://localhost:1", "/v1/x"), "http://localhost:1/v1/x");
  EXPECT_EQ(vt::voice::openai_url("http://[::1]:1", "/v1/x"), "http://[::1]:1/v1/x");
  // The third address only begins like loopback, so a prefix comparison would wrongly let it
  // through. The ftp entry shows that a loopback host does not excuse another scheme.
  for (const char* bad : {"http://api.openai.com", "http://10.0.0.1", "http://127.0.0.1.example.com", "ftp://127.0.0.1",
                          "", "no scheme"})
    EXPECT_THROW(vt::voice::openai_url(bad, "/v1/x"), vt::ValueError) << bad;
}

// With limit 5, "ab sk-secret" first becomes "ab ***", six characters, and is then cut to "ab **".
TEST(EngineIo, FailureTextScrubsThenCutsByCharacters) {
  const std::string key = "sk-secret";
  EXPECT_EQ(vt::voice::failure_excerpt("bad sk-secret here", {key}, 200), "bad *** here");
  // Cut after scrubbing: the key never shows even partly at the edge.
  EXPECT_EQ(vt::voice::failure_excerpt("ab sk-secret", {key}, 5), "ab **");
  // The limit counts characters, not bytes: two of the three two-byte letters stay, four bytes in
  // all.
  EXPECT_EQ(vt::voice::failure_excerpt("\xC3\xA9\xC3\xA9\xC3\xA9", {}, 2), "\xC3\xA9\xC3\xA9");
  // A byte that is not valid UTF-8 turns into U+FFFD. The literals are split because b is a hex
  // digit and would otherwise join the escape.
  EXPECT_EQ(vt::voice::failure_excerpt("a\xFF" "b", {}, 200), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(vt::voice::child_text("a\r\nb\rc\n"), "a\nb\nc\n");
}

TEST(EngineIo, SurrogatesAreRefusedAsPythonsCodecSays) {
  EXPECT_NO_THROW(vt::voice::check_encodable("plain \xC3\xA9 text"));
  try {
    // ED A0 80 is the three-byte form of the surrogate U+D800. Its position counts characters, so
    // it is 2 after "ab".
    vt::voice::check_encodable("ab\xED\xA0\x80" "c");
    FAIL();
  } catch (const vt::ValueError& e) {
    EXPECT_STREQ(e.what(), "'utf-8' codec can't encode character '\\ud800' in position 2: surrogates not allowed");
  }
  try {
    // A high and a low surrogate side by side are not merged into one character; the message turns
    // plural and names the range 0-1.
    vt::voice::check_encodable("\xED\xA0\x80\xED\xB0\x80x");
    FAIL();
  } catch (const vt::ValueError& e) {
    EXPECT_STREQ(e.what(), "'utf-8' codec can't encode characters in position 0-1: surrogates not allowed");
  }
}

TEST(EngineIo, TempFilesArePrivateAndRemoved) {
  TempDir d;
  setenv("TMPDIR", d.path.c_str(), 1);
  std::string path;
  {
    vt::voice::TempPath t(vt::voice::save_temp("abc", ".wav"));
    // Copied out because the path is still needed after t has removed the file.
    path = t.path();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(vt::voice::read_whole(path), "abc");
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_THROW(vt::voice::read_whole(path), vt::FileNotFoundError);
  unsetenv("TMPDIR");
}

// Only the extension at the end is replaced, so ".webm" inside a directory name stays. An input
// that already ends in .wav gets .16k.wav, since the plain rule would give the input's own path.
TEST(Transcription, ConvertedFileNeverReplacesTheUpload) {
  EXPECT_EQ(vt::voice::wav_output_path("/tmp/tmpab12cd34.webm", ".webm"), "/tmp/tmpab12cd34.wav");
  EXPECT_EQ(vt::voice::wav_output_path("/tmp/x.webm.d/tmpab.webm", ".webm"), "/tmp/x.webm.d/tmpab.wav");
  EXPECT_EQ(vt::voice::wav_output_path("/tmp/tmpab12cd34.wav", ".wav"), "/tmp/tmpab12cd34.16k.wav");
  EXPECT_EQ(vt::voice::content_type_to_ext("audio/x-wav"), ".webm");
  EXPECT_EQ(vt::voice::content_type_to_ext("audio/mp3"), ".mp3");
}
