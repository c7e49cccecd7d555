// The CTranslate2 engine's tokenizer: tokenizer.json read for decoding, the
// four special tokens checked, ids back to text through the byte-level table.
#include <gtest/gtest.h>

#include "stt/whisper_bpe.h"
#include "support/log_capture.h"
#include "support/test_data.h"

namespace velquarin::stt {
namespace {

// A tokenizer.json in the shape the Whisper converter writes, with a few
// byte-level vocabulary entries: "Ġ" is a space, "Ã" and "©" the two bytes of "é".
std::string tokenizerJson(bool withNoTimestamps = true) {
  std::string added = R"({"id": 50257, "content": "<|endoftext|>", "special": true},
      {"id": 50258, "content": "<|startoftranscript|>", "special": true},
      {"id": 50359, "content": "<|transcribe|>", "special": true})";
  if (withNoTimestamps) added += R"(, {"id": 50363, "content": "<|notimestamps|>", "special": true})";
  return R"({"version": "1.0", "added_tokens": [)" + added + R"(],
    "normalizer": null, "pre_tokenizer": {"type": "ByteLevel"},
    "decoder": {"type": "ByteLevel", "add_prefix_space": false},
    "model": {"type": "BPE", "vocab": {"Hello": 15947, "\u0120world": 1002, "\u0120caf": 2000,
              "\u00c3": 3000, "\u00a9": 3001, "\u00ff": 3002, "!": 0}, "merges": []}})";
}

class WhisperBpeTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& text) {
    const auto path = dir_.path() / "tokenizer.json";
    test::writeText(path, text);
    return path;
  }
  test::TempDir dir_;
};

TEST_F(WhisperBpeTest, LoadsTheSpecialTokensAndLogsThem) {
  test::LogCapture log;
  WhisperBpe bpe;
  EXPECT_EQ(bpe.decode({15947}), "");  // nothing loaded yet
  bpe.load(write(tokenizerJson()));
  EXPECT_EQ(bpe.idStart(), 50258);
  EXPECT_EQ(bpe.idTranscribe(), 50359);
  EXPECT_EQ(bpe.idNoTimestamps(), 50363);
  EXPECT_EQ(bpe.idEnd(), 50257);
  EXPECT_EQ(log.count({"LOG ",
                       "whisperBpe: loaded file=tokenizer.json vocab=11 idStart=50258 idTranscribe=50359 "
                       "idNoTimestamps=50363 idEnd=50257"}),
            1u);
}

TEST_F(WhisperBpeTest, DecodesByteLevelTokensKeepingSpecialsAndMendingBrokenUtf8) {
  WhisperBpe bpe;
  bpe.load(write(tokenizerJson()));
  struct Case {
    std::vector<int32_t> ids;
    std::string text;
  };
  const Case cases[] = {
      {{15947, 1002, 0}, "Hello world!"},
      {{2000, 3000, 3001}, " caf\xc3\xa9"},  // a character split over two tokens decodes whole
      {{50258, 15947, 50257}, "<|startoftranscript|>Hello<|endoftext|>"},
      {{15947, 424242, 1002}, "Hello world"},  // an unknown id is dropped
      {{3002, 0}, "\xef\xbf\xbd!"},            // a lone 0xFF byte becomes U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(bpe.decode(c.ids), c.text);
}

TEST_F(WhisperBpeTest, LoadFailuresSayWhatIsWrong) {
  WhisperBpe bpe;
  const auto missing = dir_.path() / "none" / "tokenizer.json";
  struct Case {
    std::filesystem::path path;
    std::string message;
  };
  const Case cases[] = {
      {missing, "tokenizer file not found: " + missing.string()},
      {write("{not json"), "tokenizer load failed: " + (dir_.path() / "tokenizer.json").string()},
  };
  for (const Case& c : cases) {
    try {
      bpe.load(c.path);
      ADD_FAILURE() << c.message;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  // Fields of the wrong type and ids that do not fit 32 bits are a tokenizer
  // that cannot be read, not the JSON library's error or a wrapped id.
  auto edited = [](const std::string& from, const std::string& to) {
    std::string text = tokenizerJson();
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const std::pair<const char*, std::string> malformed[] = {
      {"decoder type a number", edited(R"("decoder": {"type": "ByteLevel")", R"("decoder": {"type": 5)")},
      {"vocabulary id past 32 bits", edited(R"("Hello": 15947)", R"("Hello": 4294967306)")},
      {"negative vocabulary id", edited(R"("Hello": 15947)", R"("Hello": -3)")},
      {"added id past 32 bits", edited(R"({"id": 50258,)", R"({"id": 4294967306,)")},
      {"added id past 64 bits", edited(R"({"id": 50258,)", R"({"id": 18446744073709551626,)")},
      {"fractional added id", edited(R"({"id": 50258,)", R"({"id": 50258.5,)")},
  };
  for (const auto& [name, text] : malformed) {
    SCOPED_TRACE(name);
    try {
      bpe.load(write(text));
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "tokenizer load failed: " + (dir_.path() / "tokenizer.json").string());
    }
  }
  try {
    bpe.load(write(tokenizerJson(false)));
    ADD_FAILURE() << "a tokenizer without <|notimestamps|> loaded";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "tokenizer missing one or more Whisper special tokens (<|startoftranscript|>, <|transcribe|>, "
              "<|notimestamps|>, <|endoftext|>)");
  }
}

}  // namespace
}  // namespace velquarin::stt
