/*
 * Checks how relay messages are read from text and written back. ParseMessage picks a record type
 * by the label and returns it in a variant; the tests look at that record's fields, or at the
 * error text when parsing fails. Small helpers sign a note with a fixed key, unwrap the variant
 * and reduce an error to a string, so most tests are tables of input and expected result. The
 * writer tests compare exact text. The round-trip tests at the end feed seeded random events and
 * strings through the writer and the reader, and use their own UTF-8 check to decide which outcome
 * to expect.
 */
#include "nostr/envelopes.hpp"

#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "nostr/hex.hpp"
#include "nostr/keys.hpp"

namespace nostr {
namespace {

// Decoded once, on the first call, and shared by each signature made in this file.
const SecretKey& testKey() {
  static const SecretKey sk =
      SecretKeyFromHex("0b448036f9fbca868581d980a869bd918ec4fc68ca18e1e9ce4ba349781c3566").value();
  return sk;
}

// Signing has to be the last step: the id is computed from the kind, time, tags and content, so
// changing one of them afterwards would make CheckID fail.
Event signedNote(std::string content = "hello") {
  Event e;
  e.kind = 1;
  e.createdAt = 1700000000;
  // Tags of two and of four elements, so the nested arrays in the written event differ in length.
  e.tags = {{"t", "x"}, {"e", std::string(64, 'a'), "wss://r.example", "root"}};
  e.content = std::move(content);
  EXPECT_TRUE(Sign(e, testKey()).has_value());
  return e;
}

// Success becomes "ok", so a table row that expects an error but parses shows up as a plain string
// mismatch.
std::string errorOf(std::string_view text) {
  auto env = ParseMessage(text);
  return env.has_value() ? "ok" : env.error().Text();
}

// Unwraps the variant to the expected record. Failures are recorded without ending the test, and a
// default T comes back, so T must be default-constructible and later checks in the caller may fail
// as a consequence.
template <class T>
T parseAs(std::string_view text) {
  auto env = ParseMessage(text);
  EXPECT_TRUE(env.has_value()) << text << ": " << env.error().Text();
  // EXPECT_TRUE does not return on failure, so this guard is what keeps the next lines from
  // dereferencing an absent value.
  if (!env) return T{};
  EXPECT_TRUE(std::holds_alternative<T>(*env)) << text;
  return std::holds_alternative<T>(*env) ? std::get<T>(*env) : T{};
}

// Gives the filter reader's own words for a bad filter. The envelope tests put their prefix in
// front of it instead of repeating the parser's text.
std::string filterError(std::string_view json) {
  Filter f;
  auto st = UnmarshalJSON(f, json);
  return st.has_value() ? "ok" : st.error().Text();
}

TEST(ParseMessage, LabelDispatch) {
  const std::string ev = MarshalJSON(signedNote());
  struct Case {
    std::string text;
    std::string_view label;
  };
  // One well-formed message per label. The COUNT row carries an empty filter and so reads as a
  // request; the OK row needs a full 64-digit id and four elements.
  const Case cases[] = {
      {"[\"EVENT\"," + ev + "]", "EVENT"},
      {R"(["REQ","s",{}])", "REQ"},
      {R"(["COUNT","s",{}])", "COUNT"},
      {R"(["NOTICE","n"])", "NOTICE"},
      {R"(["EOSE","s"])", "EOSE"},
      {R"(["CLOSE","s"])", "CLOSE"},
      {R"(["CLOSED","s","r"])", "CLOSED"},
      {R"(["OK",")" + std::string(64, 'a') + R"(",true,""])", "OK"},
      {R"(["AUTH","challenge"])", "AUTH"},
      // Only the label is looked at to choose; white space is free.
      {" [ \"EOSE\" , \"s\" ] ", "EOSE"},
  };
  for (const Case& c : cases) {
    auto env = ParseMessage(c.text);
    ASSERT_TRUE(env.has_value()) << c.text << ": " << env.error().Text();
    // Label works from the record held in the variant, so this shows that the right type was
    // chosen and not just that parsing succeeded.
    EXPECT_EQ(Label(*env), c.label);
  }
}

TEST(ParseMessage, SharedErrorsByIdentity) {
  struct Case {
    std::string_view text;
    // A reference, so the table does not copy the error before Is() compares it.
    const base::Error& want;
  };
  // The split is whether a complete quoted label can be found. An empty or unlisted label is still
  // a label and gives the unknown-label error; an unquoted word, an unclosed string or empty input
  // gives the invalid-envelope error.
  const Case cases[] = {
      {R"(["NEG-OPEN","x",{},"61"])", UnknownLabel()},
      {R"(["NEG-MSG","x","61"])", UnknownLabel()},
      {R"(["event",{}])", UnknownLabel()},  // labels are case-sensitive
      {R"(["",{}])", UnknownLabel()},
      {"[EVENT,{}]", InvalidJsonEnvelope()},
      {R"(["EVENT)", InvalidJsonEnvelope()},
      {"", InvalidJsonEnvelope()},
  };
  for (const Case& c : cases) {
    auto env = ParseMessage(c.text);
    ASSERT_FALSE(env.has_value()) << c.text;
    EXPECT_TRUE(env.error().Is(c.want)) << c.text << ": " << env.error().Text();
    EXPECT_EQ(env.error().Text(), c.want.Text());
  }
  EXPECT_EQ(UnknownLabel().Text(), "unknown envelope label");
  EXPECT_EQ(InvalidJsonEnvelope().Text(), "invalid json envelope");
  // Guards the table above: if Is() accepted any pair of errors, its rows would prove nothing.
  EXPECT_FALSE(UnknownLabel().Is(InvalidJsonEnvelope()));
}

TEST(ParseMessage, CountErrors) {
  const std::string ev = MarshalJSON(signedNote());
  struct Case {
    std::string text;
    std::string error;
  };
  // Each row has a wrong number of elements for its label. EVENT takes two or three, so one and
  // four both fail; CLOSE takes exactly two and CLOSED exactly three; OK with three is one short.
  // The texts are compared whole, including the different spelling "Auth" in the last row.
  const Case cases[] = {
      {R"(["EVENT"])", "failed to decode EVENT envelope"},
      {R"(["EVENT","a","b",)" + ev + "]", "failed to decode EVENT envelope"},
      {R"("EVENT")", "failed to decode EVENT envelope"},  // not an array: one element
      {R"(["REQ","sub"])", "failed to decode REQ envelope: missing filters"},
      {R"(["REQ"])", "failed to decode REQ envelope: missing filters"},
      {R"(["COUNT","sub"])", "failed to decode COUNT envelope: missing filters"},
      {R"(["NOTICE"])", "failed to decode NOTICE envelope"},
      {R"(["EOSE"])", "failed to decode EOSE envelope"},
      {R"(["CLOSE"])", "failed to decode CLOSE envelope"},
      {R"(["CLOSE","sub","extra"])", "failed to decode CLOSE envelope"},
      {R"(["CLOSED","sub"])", "failed to decode CLOSED envelope"},
      {R"(["CLOSED","sub","r","x"])", "failed to decode CLOSED envelope"},
      {R"(["OK",")" + std::string(64, 'a') + R"(",true])",
       "failed to decode OK envelope: missing fields"},
      {R"(["AUTH"])", "failed to decode Auth envelope: missing fields"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(c.text), c.error) << c.text;
}

TEST(ParseMessage, Event) {
  // Quotes, brackets, braces and a comma inside the content would mislead a reader that looked for
  // element ends without keeping track of strings.
  const Event note = signedNote("with \"quotes\" and ],[ brackets {}");
  const std::string json = MarshalJSON(note);

  auto bare = parseAs<EventEnvelope>("[\"EVENT\"," + json + "]");
  EXPECT_FALSE(bare.subscriptionID.has_value());
  // The cast selects the comparison of plain events, which leaves the subscription id out.
  EXPECT_EQ(static_cast<const Event&>(bare), note);
  EXPECT_TRUE(CheckID(bare));
  EXPECT_TRUE(VerifySignature(bare));

  auto delivered = parseAs<EventEnvelope>("[\"EVENT\",\"sub\"," + json + "]");
  EXPECT_EQ(delivered.subscriptionID, "sub");
  EXPECT_EQ(delivered.content, note.content);

  // The event reader's error comes through unchanged.
  Event scratch;
  std::string bad = R"({"kind":"x"})";
  // Equal texts mean that offsets count from the start of the event, not of the message. The bad
  // value sits at offset 8 of the object; counted from the message it would be 17, because
  // ["EVENT", takes nine characters.
  EXPECT_EQ(errorOf("[\"EVENT\"," + bad + "]"), UnmarshalJSON(scratch, bad).error().Text());
}

TEST(ParseMessage, Req) {
  auto req = parseAs<ReqEnvelope>(R"(["REQ","sub",{"kinds":[1]},{"authors":[],"limit":0}])");
  EXPECT_EQ(req.subscriptionID, "sub");
  ASSERT_EQ(req.filters.size(), 2u);
  EXPECT_EQ(req.filters[0].kinds, std::vector<Kind>{1});
  // A limit of 0 is recorded in its own flag, since a limit field of 0 is also what a filter
  // without a limit has.
  EXPECT_TRUE(req.filters[1].limitZero);

  // A null in filter position still counts as a filter, one without conditions, so the "missing
  // filters" error does not apply.
  auto all = parseAs<ReqEnvelope>(R"(["REQ","sub",null])");
  ASSERT_EQ(all.filters.size(), 1u);
  EXPECT_EQ(all.filters[0], Filter{});

  // A subscription id that is not a string reads as empty and does not fail the message.
  EXPECT_EQ(parseAs<ReqEnvelope>(R"(["REQ",5,{}])").subscriptionID, "");

  // The first bad filter fails the message, behind "on filter: ".
  EXPECT_EQ(errorOf(R"(["REQ","sub",{},{"kinds":"x"},{"ids":1}])"),
            "on filter: " + filterError(R"({"kinds":"x"})"));
  // rfind with start position 0 can match only at the beginning, so a result of 0 means "starts
  // with".
  EXPECT_EQ(errorOf(R"(["REQ","sub",{},{"kinds":"x"}])").rfind("on filter: parse error: ", 0), 0u);
}

TEST(ParseMessage, Count) {
  // 512 hex digits make 256 bytes, the register size the reader accepts; each pair "aa" decodes to
  // 0xaa.
  const std::string hll(512, 'a');
  auto answer = parseAs<CountEnvelope>(R"(["COUNT","sub",{"count":3}])");
  EXPECT_EQ(answer.count, 3u);
  EXPECT_TRUE(answer.hyperLogLog.empty());

  // The answer's keys match in another letter case too, and an unknown key beside them is skipped.
  auto withRegisters =
      parseAs<CountEnvelope>(R"(["COUNT","sub",{"Count":7,"HLL":")" + hll + R"(","x":[1]}])");
  EXPECT_EQ(withRegisters.count, 7u);
  EXPECT_EQ(withRegisters.hyperLogLog, std::vector<uint8_t>(256, 0xaa));

  // Registers of another length are dropped without an error: four digits instead of 512 leave the
  // count intact and the list empty.
  auto shortHLL = parseAs<CountEnvelope>(R"(["COUNT","sub",{"count":1,"hll":"abcd"}])");
  EXPECT_EQ(shortHLL.count, 1u);
  EXPECT_TRUE(shortHLL.hyperLogLog.empty());

  // 511 digits plus one "z" keep the length at 512, so the value passes the length rule and the
  // bad digit itself is what gets reported.
  const std::string badHLL = std::string(511, 'a') + "z";
  EXPECT_EQ(errorOf(R"(["COUNT","sub",{"count":1,"hll":")" + badHLL + R"("}])"),
            "invalid \"hll\" value in COUNT message: invalid hex byte: U+007A 'z'");

  // Anything that is not an answer is a request with a filter.
  auto request = parseAs<CountEnvelope>(R"(["COUNT","sub",{"kinds":[1,7]},{"ignored":1}])");
  EXPECT_FALSE(request.count.has_value());
  EXPECT_EQ(request.kinds, (std::vector<Kind>{1, 7}));
  // A negative number, 2^32 (one past the largest unsigned 32-bit value), a fraction, null and an
  // absent count all fail to make an answer. The object is then read as a filter, which skips
  // these unknown keys, so parsing still succeeds.
  for (const char* notAnAnswer : {R"({"count":-1})", R"({"count":4294967296})", R"({"count":1.5})",
                                  R"({"count":null})", R"({"hll":"00"})"}) {
    auto r = parseAs<CountEnvelope>(std::string(R"(["COUNT","sub",)") + notAnAnswer + "]");
    EXPECT_FALSE(r.count.has_value()) << notAnAnswer;
  }
  // Once the object is taken for a filter, its errors carry the same prefix as in REQ.
  EXPECT_EQ(errorOf(R"(["COUNT","sub",{"kinds":"x"}])"),
            "on filter: " + filterError(R"({"kinds":"x"})"));
}

TEST(ParseMessage, SimpleRecords) {
  EXPECT_EQ(parseAs<NoticeEnvelope>(R"(["NOTICE","a],\"[b\n"])").message, "a],\"[b\n");
  // A notice whose element is not a string is accepted with an empty message.
  EXPECT_EQ(parseAs<NoticeEnvelope>(R"(["NOTICE",{"not":"a string"}])").message, "");
  // EOSE tolerates extra elements, while CLOSE with a third element is refused in CountErrors.
  EXPECT_EQ(parseAs<EOSEEnvelope>(R"(["EOSE","s","more"])").subscriptionID, "s");
  // The escape for U+00E9 is decoded to its two UTF-8 bytes, c3 a9.
  EXPECT_EQ(parseAs<CloseEnvelope>(R"(["CLOSE","s\u00e9"])").subscriptionID, "s\xc3\xa9");
  auto closed = parseAs<ClosedEnvelope>(R"(["CLOSED","s","blocked: no"])");
  EXPECT_EQ(closed.subscriptionID, "s");
  EXPECT_EQ(closed.reason, "blocked: no");
  // After the closing bracket nothing is read; an unclosed array ends with the text.
  EXPECT_EQ(parseAs<CloseEnvelope>(R"(["CLOSE","s"] ["x","y"])").subscriptionID, "s");
  EXPECT_EQ(parseAs<NoticeEnvelope>(R"(["NOTICE","cut")").message, "cut");
}

TEST(ParseMessage, OK) {
  const std::string id(64, 'a');
  auto ok = parseAs<OKEnvelope>(R"(["OK",")" + id + R"(",true,""])");
  EXPECT_EQ(Hex(ok.eventID), id);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.reason, "");

  // Only the JSON literal true counts as success. The string "true" and the number 1 read as
  // false, without an error.
  EXPECT_FALSE(parseAs<OKEnvelope>(R"(["OK",")" + id + R"(","true","x"])").ok);
  EXPECT_FALSE(parseAs<OKEnvelope>(R"(["OK",")" + id + R"(",1,"x"])").ok);

  // A short id fills the leading bytes and leaves the others zero: "abcd" gives ab, cd, 00 and so
  // on.
  auto shortID = parseAs<OKEnvelope>(R"(["OK","abcd",false,"r"])");
  EXPECT_EQ(shortID.eventID.bytes[0], 0xab);
  EXPECT_EQ(shortID.eventID.bytes[1], 0xcd);
  EXPECT_EQ(shortID.eventID.bytes[2], 0);

  // 66 digits would be 33 bytes, one more than an id holds. The count is even, so the length limit
  // is reported and not an odd length.
  EXPECT_EQ(errorOf(R"(["OK",")" + std::string(66, 'a') + R"(",true,""])"),
            "failed to decode OK envelope: event id longer than 64 hex characters");
  // A bad id fails the whole OK message, unlike in the event reader, which accepts an event with a
  // malformed id.
  EXPECT_EQ(errorOf(R"(["OK","abc",true,""])"), "hex string has odd length");
  EXPECT_EQ(errorOf(R"(["OK","zz",true,""])"), "invalid hex byte: U+007A 'z'");
}

TEST(ParseMessage, Auth) {
  auto challenge = parseAs<AuthEnvelope>(R"(["AUTH","c-123"])");
  EXPECT_EQ(challenge.challenge, "c-123");

  const Event note = signedNote();
  auto answer = parseAs<AuthEnvelope>("[\"AUTH\"," + MarshalJSON(note) + "]");
  // An absent challenge marks the answer form; the second element then went to the event.
  EXPECT_FALSE(answer.challenge.has_value());
  EXPECT_EQ(answer.event, note);

  // An object in second place is handed to the event reader, whose error arrives without an
  // envelope prefix.
  EXPECT_EQ(errorOf(R"(["AUTH",{"content":1}])").rfind("parse error: expected string", 0), 0u);
}

TEST(Writers, ExactTexts) {
  const Event note = signedNote();
  const std::string ev = MarshalJSON(note);
  const std::string id(64, 'c');
  ID eventID;
  // Fills the id with 32 bytes of 0xcc, the value of the 64 digits "c" expected in the OK rows.
  HexDecodeInto(id, eventID.bytes);

  EventEnvelope delivered{note, "q\"uote"};
  EventEnvelope published{note, std::nullopt};
  CountEnvelope counted;
  counted.subscriptionID = "sub";
  counted.count = 3;
  // Copied from the plain count, so the two expected texts differ only by the "hll" key.
  CountEnvelope withRegisters = counted;
  withRegisters.hyperLogLog = std::vector<uint8_t>(256, 0x0f);
  std::string registersHex;
  // 0x0f has a zero high digit, so a writer that dropped leading zeros would produce 256 digits
  // here instead of 512.
  for (int i = 0; i < 256; ++i) registersHex += "0f";
  AuthEnvelope askAuth{"chal\x01", {}};
  AuthEnvelope answerAuth{std::nullopt, note};

  struct Case {
    Envelope env;
    std::string text;
  };
  const Case cases[] = {
      {delivered, R"(["EVENT","q\"uote",)" + ev + "]"},
      {published, "[\"EVENT\"," + ev + "]"},
      {EOSEEnvelope{"q\"uote"}, R"(["EOSE","q\"uote"])"},
      {OKEnvelope{eventID, false, "invalid: signature is invalid"},
       R"(["OK",")" + id + R"(",false,"invalid: signature is invalid"])"},
      {OKEnvelope{eventID, true, ""}, R"(["OK",")" + id + R"(",true,""])"},
      {counted, R"(["COUNT","sub",{"count":3}])"},
      {withRegisters, R"(["COUNT","sub",{"count":3,"hll":")" + registersHex + R"("}])"},
      // Plain strings copy every byte from 0x80 and escape control bytes.
      {NoticeEnvelope{"a\tb\x08\xff\xe2\x80\xa8<&>"},
       "[\"NOTICE\",\"a\\tb\\u0008\xff\xe2\x80\xa8<&>\"]"},
      {ClosedEnvelope{"s", "error: \\x"}, R"(["CLOSED","s","error: \\x"])"},
      {CloseEnvelope{"s"}, R"(["CLOSE","s"])"},
      {askAuth, R"(["AUTH","chal\u0001"])"},
      {answerAuth, "[\"AUTH\"," + ev + "]"},
  };
  // Both ways of writing the variant must give the same bytes.
  for (const Case& c : cases) {
    EXPECT_EQ(MarshalJSON(c.env), c.text);
    EXPECT_EQ(String(c.env), c.text);
  }
  // A record writes itself, not the event or filter it is built on.
  EXPECT_EQ(MarshalJSON(delivered), R"(["EVENT","q\"uote",)" + ev + "]");
  EXPECT_EQ(MarshalJSON(counted), R"(["COUNT","sub",{"count":3}])");
}

TEST(Writers, RequestsReadBack) {
  ReqEnvelope req;
  req.subscriptionID = "sub";
  req.filters.resize(2);
  req.filters[0].kinds = std::vector<Kind>{1, 30023};
  req.filters[1].tags["e"] = {"x"};
  req.filters[1].limitZero = true;
  // Compares whole records, so the subscription id, the number of filters and their order have to
  // survive as well.
  EXPECT_EQ(parseAs<ReqEnvelope>(req.MarshalJSON()), req);

  CountEnvelope count;
  count.subscriptionID = "c";
  // The count stays absent, so the record is written as a request with its filter and must not
  // come back as an answer.
  count.since = 5;
  EXPECT_EQ(parseAs<CountEnvelope>(count.MarshalJSON()), count);
}

// ---- round trip of generated events ----

bool validUTF8(std::string_view s) {
  // Walks the text one code point at a time. It does not use the library's decoder, so it can
  // judge the library's output independently. Empty text is valid.
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The top bits of the first byte give the sequence length: 110 means two bytes, 1110 three,
    // 11110 four. A stray continuation byte such as 0x80, or 0xff, fits none of them and yields 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // Strips the length bits: the mask is 0x1F for two bytes, 0x0F for three and 0x07 for four.
    // For c3 a9 the first byte leaves 3, and 3 << 6 | 0x29 gives 0xE9.
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    // Smallest code point allowed for each length, indexed by n. It refuses overlong forms: c0 80
    // decodes to 0, below the 0x80 that two bytes require. The surrogate range is refused too, so
    // ed a0 80, which decodes to 0xD800, is not valid.
    const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// Source of random events and strings, driven by one seeded engine. The calls share its state, so
// adding or reordering a draw changes all later values. The engine's sequence is fixed by the
// standard but that of the distribution is not, so the data can differ between standard libraries.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // Joins between 0 and maxPieces pieces, so empty strings occur.
  std::string Text(size_t maxPieces) {
    static const std::string_view pieces[] = {
        "a", "Z", " ", "0", "\"", "\\", "/", "<", ">", "&", "\x7f", "\n", "\r", "\t", "\x08",
        "\x0c", std::string_view("\0", 1), "\x01", "\x1f", "\xc3\xa9", "\xe6\x97\xa5",
        "\xf0\x9f\x98\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xef\xbf\xbd", "[", "]", "{", "}", ",",
        ":", "\\u0041",
        // not UTF-8:
        "\xff", "\x80", "\xc3", "\xed\xa0\x80"};
    std::string out;
    size_t n = pick(maxPieces + 1);
    for (size_t i = 0; i < n; ++i) {
      // The last four pieces are the invalid ones, and the check below finds them by position.
      // Seven times out of eight such a pick is turned into "a". A piece added after them would
      // shift that window, so new valid pieces belong before them.
      size_t k = pick(std::size(pieces));
      // Keep most texts valid so that both paths get exercised.
      if (k >= std::size(pieces) - 4 && pick(8) != 0) k = 0;
      out.append(pieces[k]);
    }
    return out;
  }

  Event Make() {
    Event e;
    e.kind = static_cast<Kind>(pick(65536));
    // The engine yields 32 bits, so the time is never negative and stays far below the largest one
    // the event reader accepts.
    e.createdAt = static_cast<Timestamp>(rng_());
    size_t tags = pick(9);
    for (size_t t = 0; t < tags; ++t) {
      // The reference stays usable because the list does not grow again until this tag is filled.
      Tag& tag = e.tags.emplace_back();
      size_t elems = pick(5);
      for (size_t j = 0; j < elems; ++j) tag.push_back(Text(6));
    }
    e.content = Text(40);
    return e;
  }

  // Uniform over 0 to n - 1. n must be at least 1: for 0 the upper bound would wrap around. Public
  // so that tests can draw from the same sequence.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  std::mt19937 rng_;
};

TEST(RoundTrip, GeneratedEventsThroughEnvelopes) {
  Generator gen(20261220);
  for (int i = 0; i < 3000; ++i) {
    Event e = gen.Make();
    ASSERT_TRUE(Sign(e, testKey()).has_value());
    // Validity is judged on the finished strings, since pieces can combine: "\xc3" followed by
    // "\x80" forms the valid character U+00C0.
    bool valid = validUTF8(e.content);
    for (const Tag& t : e.tags)
      for (const std::string& s : t) valid = valid && validUTF8(s);

    EventEnvelope out{e, std::nullopt};
    // About half the events get a subscription id. It may be empty, which must stay distinct from
    // absent.
    if (gen.pick(2) == 0) out.subscriptionID = gen.Text(5);
    const std::string text = out.MarshalJSON();
    auto env = ParseMessage(text);
    ASSERT_TRUE(env.has_value()) << text << ": " << env.error().Text();
    ASSERT_TRUE(std::holds_alternative<EventEnvelope>(*env));
    const EventEnvelope& back = std::get<EventEnvelope>(*env);
    // Checked for valid and invalid events alike. The flag above ignores this id, so its bytes
    // must pass through unchanged even where they are not UTF-8.
    EXPECT_EQ(back.subscriptionID, out.subscriptionID) << text;
    if (valid) {
      EXPECT_EQ(static_cast<const Event&>(back), e) << text;
      EXPECT_TRUE(CheckID(back)) << text;
      EXPECT_TRUE(VerifySignature(back)) << text;
    } else {
      // Invalid bytes were replaced on the way out: the text is valid UTF-8
      // and the canonical id no longer matches.
      EXPECT_TRUE(validUTF8(back.content)) << text;
      EXPECT_FALSE(CheckID(back)) << text;
    }
    // What was read writes and reads back to itself.
    const std::string again = back.MarshalJSON();
    if (valid) {
      // Holds only for valid events, whose strings reach the second writing exactly as they were
      // in the first.
      EXPECT_EQ(again, text);
    }
    auto reread = ParseMessage(again);
    ASSERT_TRUE(reread.has_value()) << again;
    EXPECT_EQ(std::get<EventEnvelope>(*reread), back) << again;
  }
}

TEST(RoundTrip, GeneratedStringsThroughSimpleRecords) {
  Generator gen(7);
  for (int i = 0; i < 2000; ++i) {
    std::string a = gen.Text(12), b = gen.Text(12);
    ID id;
    for (auto& byte : id.bytes) byte = static_cast<uint8_t>(gen.pick(256));
    // These records copy bytes that are not UTF-8 in both directions, so equality is expected for
    // each generated string, with no validity check as there is for events.
    const Envelope cases[] = {NoticeEnvelope{a},
                              EOSEEnvelope{a},
                              CloseEnvelope{a},
                              ClosedEnvelope{a, b},
                              OKEnvelope{id, gen.pick(2) == 0, b},
                              AuthEnvelope{a, {}}};
    for (const Envelope& env : cases) {
      const std::string text = MarshalJSON(env);
      auto back = ParseMessage(text);
      ASSERT_TRUE(back.has_value()) << text << ": " << back.error().Text();
      EXPECT_EQ(*back, env) << text;
    }
  }
}

}  // namespace
}  // namespace nostr
