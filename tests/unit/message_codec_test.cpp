// The control message wire form: what peers see byte for byte, what we
// accept from them, and how a stream of messages is framed. A fault here
// breaks every tunnel at once, so the edges are driven through tables.
#include "tunnel/base64.hpp"
#include "tunnel/json_text.hpp"
#include "tunnel/message_codec.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <random>

namespace {

using tunnel::Message;

// Turns text into the byte vector that Body and the base64 functions use; zero bytes are kept,
// since the view carries its length.
std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// AppendJSONString adds to what is there, quotes included, so a fresh string yields just the one
// literal.
std::string jsonQuoted(std::string_view s) {
  std::string out;
  tunnel::AppendJSONString(out, s);
  return out;
}

// Decodes every message of `stream`, fed in pieces of `chunk` bytes, until
// the decoder reports an error (the last entry's error, "EOF" for a clean end).
struct Decoded {
  std::vector<Message> messages;
  // A good message adds an entry here too, so this list is longer than messages by the number of
  // failures, the final one included.
  std::vector<std::string> errors;  // one per Next that did not need more
};
// Asks the decoder first and feeds it only when it wants more, so messages already buffered are
// drained before new bytes arrive. A message with a wrong type is recorded and the loop goes on.
Decoded decodeAll(std::string_view stream, std::size_t chunk) {
  tunnel::Decoder dec;
  Decoded out;
  std::size_t fed = 0;
  for (;;) {
    Message m;
    auto step = dec.Next(m);
    if (step.needMore) {
      // Once all pieces are in, the end is announced and Next is asked again. From then on it has
      // to give a message or an error; another request for more would loop here for good.
      if (fed == stream.size()) {
        dec.FeedEnd();
        continue;
      }
      const std::size_t n = std::min(chunk, stream.size() - fed);
      dec.Feed(stream.substr(fed, n));
      fed += n;
      continue;
    }
    out.errors.push_back(step.error.text());
    // These errors are final and Next would repeat them, so the loop must stop on each. A new
    // final error text has to be added here, or a test that meets it will not end.
    if (step.error && (step.error.code() == boost::asio::error::eof || step.error.text() == "unexpected EOF" ||
                       step.error.text().starts_with("invalid character") || step.error.text() == "exceeded max depth")) {
      return out;
    }
    if (!step.error) out.messages.push_back(std::move(m));
  }
}

// Each field set here has its own value, so two fields swapped in the encoder or decoder cannot
// cancel out. The exact text, round trip and split tests share it; a new field belongs here and in
// the expected wire text.
Message fullMessage() {
  Message m;
  m.Type = "http_request";
  m.Key = "k";
  m.AuthToken = "at";
  m.ClientID = "c1";
  m.RemotePort = -42;
  m.PublicHost = "h:1";
  m.Target = "127.0.0.1:80";
  m.ID = "id1";
  m.Error = "oops";
  m.Version = "4.2.0";
  m.Protocol = "http";
  m.RemoteAddr = "1.2.3.4:5";
  m.Payload = "p";
  m.Subdomain = "sub";
  m.Method = "GET";
  m.Path = "/a?b=c";
  // Given out of order on purpose: the wire text expects X-A before X-B.
  m.Headers = {{"X-B", "2"}, {"X-A", "1"}};
  m.Body = bytesOf("hi");
  m.StatusCode = 200;
  m.LocalURL = "http://127.0.0.1:8080";
  // A name with an empty list must survive as [] and not vanish as an empty field would.
  m.HeaderValues = {{"Set-Cookie", {"a=1", "b=2"}}, {"Empty", {}}};
  m.Capabilities = {"http-stream-v1", "local-url-v1"};
  m.StreamKey = "sk";
  m.UDPSecret = "c2VjcmV0";
  m.BaseDomain = "example.test";
  return m;
}

// ---- encoding ----------------------------------------------------------

TEST(MessageEncode, ExactWireText) {
  Message pong;
  pong.Type = "pong";

  Message reg;
  reg.Type = "register";
  reg.Key = "tok";
  reg.ClientID = "cid";
  reg.Target = "127.0.0.1:22";
  reg.Version = "4.2.0";
  reg.Protocol = "tcp";
  reg.Capabilities = {"http-stream-v1", "connector-wss-v1", "local-url-v1"};

  // 0xFF splits into the six-bit groups 111111 and 110000, that is 63 and 48, which gives "/w" and
  // two padding characters.
  Message oneByte;
  oneByte.Type = "http_response";
  oneByte.Body = {0xFF};
  oneByte.StatusCode = 204;

  Message emptyBody;
  emptyBody.Type = "http_response";
  emptyBody.Body = {};

  Message html;
  html.Type = "error";
  html.Error = "<a href=\"x\">&amp;</a>";

  Message maps;
  maps.Type = "http_request";
  // Byte order puts B (0x42) before a (0x61) and b (0x62), and the accented key last, as its first
  // byte is 0xC3. Comparing bytes as signed values would move that key to the front.
  maps.Headers = {{"b", "2"}, {"a", "3"}, {"B", "1"}, {"\xC3\xA9", "4"}};
  maps.HeaderValues = {{"z", {"1", ""}}, {"Z", {}}};

  // Empty fields are left out, except type, which is written even when empty. Each message ends in
  // one newline. Peers see this text, so a changed expectation here means a changed wire form.
  const struct {
    const char* name;
    Message msg;
    std::string want;
  } cases[] = {
      {"type only", pong, "{\"type\":\"pong\"}\n"},
      {"empty type still written", Message{}, "{\"type\":\"\"}\n"},
      {"tcp register has no subdomain or local_url",
       reg,
       "{\"type\":\"register\",\"key\":\"tok\",\"client_id\":\"cid\",\"target\":\"127.0.0.1:22\","
       "\"version\":\"4.2.0\",\"protocol\":\"tcp\",\"capabilities\":[\"http-stream-v1\",\"connector-wss-v1\","
       "\"local-url-v1\"]}\n"},
      {"one-byte body is four characters", oneByte, "{\"type\":\"http_response\",\"body\":\"/w==\",\"status_code\":204}\n"},
      {"empty body left out", emptyBody, "{\"type\":\"http_response\"}\n"},
      {"html characters as themselves", html, "{\"type\":\"error\",\"error\":\"<a href=\\\"x\\\">&amp;</a>\"}\n"},
      {"map keys in byte order", maps,
       "{\"type\":\"http_request\",\"headers\":{\"B\":\"1\",\"a\":\"3\",\"b\":\"2\",\"\xC3\xA9\":\"4\"},"
       "\"header_values\":{\"Z\":[],\"z\":[\"1\",\"\"]}}\n"},
      {"every field in declaration order", fullMessage(),
       "{\"type\":\"http_request\",\"key\":\"k\",\"auth_token\":\"at\",\"client_id\":\"c1\",\"remote_port\":-42,"
       "\"public_host\":\"h:1\",\"target\":\"127.0.0.1:80\",\"id\":\"id1\",\"error\":\"oops\",\"version\":\"4.2.0\","
       "\"protocol\":\"http\",\"remote_addr\":\"1.2.3.4:5\",\"payload\":\"p\",\"subdomain\":\"sub\",\"method\":\"GET\","
       "\"path\":\"/a?b=c\",\"headers\":{\"X-A\":\"1\",\"X-B\":\"2\"},\"body\":\"aGk=\",\"status_code\":200,"
       "\"local_url\":\"http://127.0.0.1:8080\",\"header_values\":{\"Empty\":[],\"Set-Cookie\":[\"a=1\",\"b=2\"]},"
       "\"capabilities\":[\"http-stream-v1\",\"local-url-v1\"],\"stream_key\":\"sk\",\"udp_secret\":\"c2VjcmV0\","
       "\"base_domain\":\"example.test\"}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tunnel::EncodeMessage(c.msg), c.want) << c.name;
  }
}

TEST(MessageEncode, AppendsToExistingText) {
  std::string out = "prefix";
  Message m;
  m.Type = "ping";
  // This form appends to the buffer and does not clear it, so several messages can be gathered in
  // one string; the newline of the first separates it from the second.
  tunnel::EncodeMessage(m, out);
  tunnel::EncodeMessage(m, out);
  EXPECT_EQ(out, "prefix{\"type\":\"ping\"}\n{\"type\":\"ping\"}\n");
}

TEST(JSONText, StringEscapes) {
  // With 21 plain characters in front, the special one sits at offset 21, which is not a multiple
  // of 4 or 8, and so falls inside a word and not at its start.
  const std::string longPlain(21, 'a');
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "\"\""},
      {"quote\" back\\slash", R"("quote\" back\\slash")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1b\x1f", 6), R"("\u0000\u0001\u0008\u000c\u001b\u001f")"},
      {"\x7f <>&/", "\"\x7f <>&/\""},
      {"Vi\xE1\xBB\x87t \xF0\x9F\x98\x80", "\"Vi\xE1\xBB\x87t \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"cut\xC3", R"("cut\ufffd")"},
      {"\xC0\x80", R"("\ufffd\ufffd")"},               // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},     // surrogate half
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      // Specials just past word boundaries, where the fast scan hands over.
      {longPlain + "\"" + longPlain + "\n" + longPlain, "\"" + longPlain + "\\\"" + longPlain + "\\n" + longPlain + "\""},
      {longPlain + "\xC3\xA9" + longPlain, "\"" + longPlain + "\xC3\xA9" + longPlain + "\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonQuoted(c.in), c.want) << c.in;
  }
}

TEST(JSONText, UnescapeResolvesEveryEscapeForm) {
  const struct {
    std::string raw;
    std::string want;
  } cases[] = {
      {R"(a\"b\\c\/d)", "a\"b\\c/d"},
      {R"(\b\f\n\r\t)", "\b\f\n\r\t"},
      {R"(\u0041\u00e9\u4E2D)", "A\xC3\xA9\xE4\xB8\xAD"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\ud83dx)", "\xEF\xBF\xBDx"},                     // lone high half
      {R"(\ude00)", "\xEF\xBF\xBD"},                       // lone low half
      {R"(\ud83d\u0041)", "\xEF\xBF\xBD" "A"},             // half followed by a non-half
      {"raw\xFF" "x", "raw\xEF\xBF\xBDx"},
      {"ok \xE1\xBB\x87", "ok \xE1\xBB\x87"},
  };
  for (const auto& c : cases) {
    std::string out;
    tunnel::AppendUnescapedJSON(out, c.raw);
    EXPECT_EQ(out, c.want) << c.raw;
  }
}

// ---- base64 ------------------------------------------------------------

TEST(Base64, StandardVectors) {
  // One byte left over gives two padding characters and two give one. The last vector splits into
  // 62, 63, 62, 63, the two values written as + and / in the standard alphabet.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/"},
  };
  for (const auto& [plain, enc] : vectors) {
    EXPECT_EQ(tunnel::Base64Encode(bytesOf(plain)), enc) << plain;
    auto back = tunnel::Base64Decode(enc);
    ASSERT_TRUE(back.ok()) << enc << ": " << back.error().text();
    EXPECT_EQ(*back, bytesOf(plain)) << enc;
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (std::size_t n = 0; n <= 100; ++n) {
    std::vector<std::uint8_t> data(n);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const std::string enc = tunnel::Base64Encode(data);
    // The length must be predicted exactly: 4 bytes, for instance, make 8 characters with padding.
    ASSERT_EQ(enc.size(), tunnel::Base64EncodedLen(n));
    auto back = tunnel::Base64Decode(enc);
    ASSERT_TRUE(back.ok()) << n;
    EXPECT_EQ(*back, data) << n;
  }
  // Three rounds of 256 values: as 256 leaves 1 when divided by 3, each byte value lands once in
  // each of the three places of a group.
  std::vector<std::uint8_t> all(256 * 3);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(*tunnel::Base64Decode(tunnel::Base64Encode(all)), all);
}

TEST(Base64, DecodeRefusalsAndLineBreaks) {
  // Offsets count from 0 in the input as given. Input that stops short is reported at its length,
  // so "Zg" fails at 2, and text after the padding fails at its first byte, 4. Line breaks are
  // skipped even between padding characters, but a space is not. The h in "Zh==" is 33, or 100001,
  // whose low four bits belong to no byte and are dropped.
  const struct {
    std::string in;
    std::string want;  // decoded text, or the error text
    bool ok;
  } cases[] = {
      {"Zm9v\r\nYmFy\n", "foobar", true},
      {"Zg=\n=", "f", true},
      {"Zh==", "f", true},  // stray low bits are tolerated
      {"Zg", "illegal base64 data at input byte 2", false},
      {"Zg=", "illegal base64 data at input byte 3", false},
      {"Z===", "illegal base64 data at input byte 1", false},
      {"Zm9v!AAA", "illegal base64 data at input byte 4", false},
      {"Zm9vYmFyYmF6Zm9v-mFy", "illegal base64 data at input byte 16", false},
      {"Zg==Zg==", "illegal base64 data at input byte 4", false},
      {"Zm9v Zm9v", "illegal base64 data at input byte 4", false},
  };
  for (const auto& c : cases) {
    auto r = tunnel::Base64Decode(c.in);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
      EXPECT_EQ(*r, bytesOf(c.want)) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().text(), c.want) << c.in;
    }
  }
}

// ---- decoding values ----------------------------------------------------

TEST(MessageDecode, AcceptedForms) {
  // The expected values are built by hand and not by the encoder, so a mistake shared by both
  // directions would still show.
  Message caseless;
  caseless.Type = "x";
  caseless.ClientID = "c";
  caseless.RemotePort = 5;
  caseless.StatusCode = -7;

  Message unknown;
  unknown.Type = "x";
  unknown.ID = "i";

  Message escaped;
  escaped.Type = "a\xC3\xA9\xF0\x9F\x98\x80\n/";
  escaped.Error = "\xEF\xBF\xBD";

  Message maps;
  maps.Type = "m";
  // A null inside a map or list leaves an empty element: A keeps an empty text, n an empty list,
  // and the first capability is empty.
  maps.Headers = {{"A", ""}, {"b", "2"}, {"c", "3"}};
  maps.HeaderValues = {{"k", {"v", ""}}, {"n", {}}};
  maps.Capabilities = {"", "x"};
  maps.Body = {0xFF};

  Message dup;
  // Type keeps the later text, the two header maps are joined, and the capability list holds only
  // the last one. The repeated keys differ in case, so matching without case and the merging are
  // tested together.
  dup.Type = "second";
  dup.Headers = {{"a", "1"}, {"b", "2"}};
  dup.Capabilities = {"new"};

  // The skipped values hold brackets and an escaped quote inside strings, so skipping has to
  // follow the string rules and not merely count brackets. The fields after them prove that
  // reading resumed at the right place.
  const struct {
    const char* name;
    std::string json;
    Message want;
  } cases[] = {
      {"keys without regard to case",
       R"({"TYPE":"x","Client_ID":"c","REMOTE_PORT":5,"Status_Code":-7})", caseless},
      {"unknown keys of every kind skipped",
       R"({"type":"x","extra":{"a":[1,{"b":null}],"c":"\"}]"},"more":[[],[{}]],"n":-1.5e+3,"t":true,"f":false,)"
       R"("z":null,"s":"}","id":"i"})",
       unknown},
      {"null leaves fields empty",
       R"({"type":"x","id":null,"headers":null,"body":null,"remote_port":null,"capabilities":null,)"
       R"("header_values":null,"key":null})",
       [] { Message m; m.Type = "x"; return m; }()},
      {"escapes, pairs and bad text", R"({"type":"a\u00e9\ud83d\ude00\n\/","error":"\udc00"})", escaped},
      {"maps, lists, null elements and escaped base64",
       R"({"type":"m","headers":{"b":"2","A":null,"c":"3"},"header_values":{"k":["v",null],"n":null},)"
       R"("capabilities":[null,"x"],"body":"\/w=="})",
       maps},
      {"white space everywhere", " \t\r\n{ \"type\" :\n \"pong\" , \"id\" : \"1\" }\n",
       [] { Message m; m.Type = "pong"; m.ID = "1"; return m; }()},
      {"repeated keys: later text wins, maps merge, lists replace",
       R"({"type":"first","headers":{"a":"1"},"capabilities":["old"],"Type":"second",)"
       R"("HEADERS":{"b":"2"},"capabilities":["new"]})",
       dup},
      {"top-level null is an empty message", "null", Message{}},
      {"empty object", "{}", Message{}},
  };
  for (const auto& c : cases) {
    auto r = tunnel::DecodeMessage(c.json);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

TEST(MessageDecode, RoundTripOfEveryField) {
  const Message m = fullMessage();
  // The newline that ends the encoded text counts as trailing white space and is accepted. This
  // check alone would miss a key misspelled in both directions; the exact wire text covers that.
  auto r = tunnel::DecodeMessage(tunnel::EncodeMessage(m));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, m);
}

TEST(MessageDecode, WrongTypesFail) {
  // The message names the top-level key even when the fault lies deeper, as with a number inside
  // headers. 9223372036854775808 is 2^63, one above the largest 64-bit integer. A fraction or an
  // exponent is refused by its form, so 1e3 fails although its value is whole.
  const struct {
    std::string json;
    std::string want;
  } cases[] = {
      {R"({"remote_port":"5"})", "cannot decode remote_port: expected number, got string"},
      {R"({"status_code":true})", "cannot decode status_code: expected number, got boolean"},
      {R"({"remote_port":1.5})", "cannot decode remote_port: expected 64-bit integer, got 1.5"},
      {R"({"remote_port":1e3})", "cannot decode remote_port: expected 64-bit integer, got 1e3"},
      {R"({"remote_port":9223372036854775808})",
       "cannot decode remote_port: expected 64-bit integer, got 9223372036854775808"},
      {R"({"type":5})", "cannot decode type: expected string, got number"},
      {R"({"type":{"a":"b"}})", "cannot decode type: expected string, got object"},
      {R"({"headers":[]})", "cannot decode headers: expected object, got array"},
      {R"({"headers":{"a":1}})", "cannot decode headers: expected string, got number"},
      {R"({"header_values":{"a":"x"}})", "cannot decode header_values: expected array, got string"},
      {R"({"header_values":{"a":[1]}})", "cannot decode header_values: expected string, got number"},
      {R"({"capabilities":"x"})", "cannot decode capabilities: expected array, got string"},
      {R"({"body":[1,2]})", "cannot decode body: expected string, got array"},
      {R"({"body":"!!!!"})", "cannot decode body: illegal base64 data at input byte 0"},
      {R"({"body":"/w="})", "cannot decode body: illegal base64 data at input byte 3"},
      {"[1]", "cannot decode message: expected object, got array"},
      {"\"pong\"", "cannot decode message: expected object, got string"},
      {"12", "cannot decode message: expected object, got number"},
  };
  for (const auto& c : cases) {
    auto r = tunnel::DecodeMessage(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().text(), c.want) << c.json;
  }
}

TEST(MessageDecode, SyntaxErrors) {
  // Syntax is checked ahead of types: "[1 2]" reports the stray 2 and not that an array came in
  // place of an object. After 0 a number cannot go on with digits, so the 1 in 01 counts as
  // following a finished value. A byte above ASCII is shown as the character of that number, 0xC3
  // as U+00C3, and not as part of its sequence.
  const struct {
    std::string json;
    std::string want;
  } cases[] = {
      {"x", "invalid character 'x' looking for beginning of value"},
      {"}", "invalid character '}' looking for beginning of value"},
      {"{x", "invalid character 'x' looking for beginning of object key string"},
      {R"({"a",)", "invalid character ',' after object key"},
      {R"({"a":1 "b")", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{\"a\":\"\\q\"}", "invalid character 'q' in string escape code"},
      {"{\"a\":\"\\u12x4\"}", "invalid character 'x' in \\u hexadecimal character escape"},
      {"{\"a\":\"line\nbreak\"}", "invalid character '\\n' in string literal"},
      {"{\"a\":\"\x01\"}", "invalid character '\\x01' in string literal"},
      {"{\"a\":-x}", "invalid character 'x' in numeric literal"},
      {"{\"a\":1.x}", "invalid character 'x' after decimal point in numeric literal"},
      {"{\"a\":1ex}", "invalid character 'x' in exponent of numeric literal"},
      {"{\"a\":01}", "invalid character '1' after object key:value pair"},
      {"{\"a\":tx}", "invalid character 'x' in literal true (expecting 'r')"},
      {"{\"a\":fals}", "invalid character '}' in literal false (expecting 'e')"},
      {"{\"a\":nul1}", "invalid character '1' in literal null (expecting 'l')"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"\xC3\xA9", "invalid character '\xC3\x83' looking for beginning of value"},
      {std::string(10001, '['), "exceeded max depth"},
      {"{\"type\":\"ping\"} x", "invalid character 'x' after top-level value"},
  };
  for (const auto& c : cases) {
    auto r = tunnel::DecodeMessage(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().text(), c.want) << c.json;
  }
}

// ---- framing a stream ---------------------------------------------------

TEST(MessageStream, SplitAnywhereDecodesTheSame) {
  Message a = fullMessage();
  // Quotes, a backslash, a newline and characters of three and four bytes give the small chunks
  // escapes and sequences to cut in the middle.
  a.Error = "esc \" \\ \n \xE2\x80\xA8 \xF0\x9F\x98\x80";
  Message b;
  b.Type = "pong";
  Message c;
  c.Type = "proxy";
  c.RemotePort = 123456;
  std::string stream = tunnel::EncodeMessage(a) + tunnel::EncodeMessage(b);
  // Back to back with no separator, pretty white space, escapes, a number
  // and literals that end at a chunk edge, an ignored nested value.
  stream += R"({"type":"proxy","remote_port":123456,"x":[true,false,null,-0.5E-2,{"y":"\u00e9"}]}{"type":"pong"})";
  stream += " \n\t{ \"type\" : \"pong\" }  \n";
  // The two encoded messages come first, then the two written back to back, then the spaced one.
  // The last two equal b, as neither layout nor unknown keys leave a trace in the message.
  const std::vector<Message> want = {a, b, c, b, b};

  // Pieces of one byte put a break between any two bytes. The other sizes shift the breaks, and
  // the last feeds everything at once.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{64}, stream.size()}) {
    const Decoded got = decodeAll(stream, chunk);
    EXPECT_EQ(got.messages, want) << "chunk " << chunk;
    ASSERT_FALSE(got.errors.empty());
    EXPECT_EQ(got.errors.back(), "EOF") << "chunk " << chunk;
  }
}

TEST(MessageStream, EndsAndErrorsAreTold) {
  // An end counts as clean only between messages; inside one it is unexpected. In the last row the
  // wrong type of id uses up the first object without yielding a message, so only the ping is
  // counted and the stream still ends cleanly.
  const struct {
    const char* name;
    std::string stream;
    std::size_t messages;
    std::string last;
  } cases[] = {
      {"empty stream", "", 0, "EOF"},
      {"only white space", " \r\n\t ", 0, "EOF"},
      {"clean end after a message", "{\"type\":\"ping\"}\n", 1, "EOF"},
      {"end inside an object", "{\"type\":\"ping\"}\n{\"type\":", 1, "unexpected EOF"},
      {"end inside a string", "{\"type\":\"pi", 0, "unexpected EOF"},
      {"end inside an escape", "{\"type\":\"\\u00", 0, "unexpected EOF"},
      {"end after a fraction point", "1.", 0, "unexpected EOF"},
      {"syntax error after a good message", "{\"type\":\"ping\"}\n{\"type\":x}", 1,
       "invalid character 'x' looking for beginning of value"},
      {"type error does not end the stream", "{\"id\":1}{\"type\":\"ping\"}", 1, "EOF"},
  };
  for (const auto& c : cases) {
    // Pieces of five bytes are shorter than the messages, so these endings are reached over
    // several calls and not from one full buffer.
    const Decoded got = decodeAll(c.stream, 5);
    EXPECT_EQ(got.messages.size(), c.messages) << c.name;
    ASSERT_FALSE(got.errors.empty()) << c.name;
    EXPECT_EQ(got.errors.back(), c.last) << c.name;
  }
}

TEST(MessageStream, ErrorsAreFinalAndCarryTheirMeaning) {
  tunnel::Decoder dec;
  Message m;
  dec.Feed("{\"type\":\"ping\"}");
  dec.FeedEnd();
  // The end was already announced, yet the buffered message still comes out first.
  ASSERT_FALSE(dec.Next(m).error);
  auto end = dec.Next(m);
  EXPECT_EQ(end.error.text(), "EOF");
  EXPECT_EQ(end.error.code(), boost::asio::error::eof);
  // Asking again after the end gives the same answer, so a caller may repeat the call.
  EXPECT_EQ(dec.Next(m).error.text(), "EOF");

  // A syntax error is found at the offending byte, without waiting for the
  // rest of the message, and stays.
  tunnel::Decoder bad;
  bad.Feed("{\"type\":\"ping\",x");
  auto step = bad.Next(m);
  EXPECT_FALSE(step.needMore);
  EXPECT_EQ(step.error.text(), "invalid character 'x' looking for beginning of object key string");
  // These bytes would be a sensible continuation without the x. The decoder must not pick up again
  // after a syntax error, since it no longer knows where a message starts.
  bad.Feed("\"y\":1}");
  EXPECT_EQ(bad.Next(m).error.text(), step.error.text());

  // A read error ends the stream with that error once buffered messages
  // are used up; it is not mistaken for a clean end.
  tunnel::Decoder failing;
  failing.Feed("{\"type\":\"a\"}{\"type\":");
  // The second object is unfinished, which at a plain end would read "unexpected EOF". The given
  // read error takes its place, after the complete first message.
  failing.FeedEnd(async::Error("connection reset by peer"));
  ASSERT_FALSE(failing.Next(m).error);
  EXPECT_EQ(m.Type, "a");
  auto fail = failing.Next(m);
  EXPECT_EQ(fail.error.text(), "connection reset by peer");
  // The code keeps a broken connection apart from a clean end; a caller testing for eof must not
  // match here.
  EXPECT_NE(fail.error.code(), boost::asio::error::eof);
  EXPECT_EQ(tunnel::ErrUnexpectedEndOfStream().text(), "unexpected EOF");
  EXPECT_NE(tunnel::ErrUnexpectedEndOfStream().code(), boost::asio::error::eof);
}

TEST(MessageStream, TopLevelNumberNeedsItsEnd) {
  tunnel::Decoder dec;
  Message m;
  // An object ends at its brace, but digits do not show their own end. The decoder has to wait
  // until a byte that cannot belong to the number arrives, here the space after the 3.
  dec.Feed("12");
  EXPECT_TRUE(dec.Next(m).needMore);  // "123" may still follow
  dec.Feed("3 ");
  EXPECT_EQ(dec.Next(m).error.text(), "cannot decode message: expected object, got number");
}

TEST(MessageStream, RecordIsClearedBeforeEachMessage) {
  tunnel::Decoder dec;
  dec.Feed(R"({"type":"proxy","id":"7","headers":{"a":"b"}}{"type":"ping"})");
  // The same record is used for both calls. The second message names neither id nor headers, so
  // without clearing they would keep "7" and the old map.
  Message m;
  ASSERT_FALSE(dec.Next(m).error);
  EXPECT_EQ(m.ID, "7");
  ASSERT_FALSE(dec.Next(m).error);
  Message want;
  want.Type = "ping";
  EXPECT_EQ(m, want);
}

TEST(MessageStream, BytesAfterAMessageStayAvailable) {
  // A data connection opens with one message and then carries raw bytes.
  tunnel::Decoder dec;
  // The length of 12 is given because the data holds a zero byte, at which a plain literal would
  // end.
  const std::string_view raw("\nRAW\x00\xFF bytes", 12);
  dec.Feed(std::string("{\"type\":\"proxy\",\"id\":\"1\"}") + std::string(raw));
  Message m;
  ASSERT_FALSE(dec.Next(m).error);
  EXPECT_EQ(m.ID, "1");
  // All that follows the closing brace is handed over untouched, the newline included, since it
  // may be the first byte of the raw data. It must be taken before another Next, which would read
  // these bytes as JSON.
  EXPECT_EQ(dec.Buffered(), raw);
}

TEST(MessageStream, TenMiBBodyRoundTrip) {
  Message m;
  m.Type = "http_response";
  m.ID = "big";
  m.StatusCode = 200;
  // 10485760 bytes become 13981016 base64 characters, four for each started group of three, and
  // the rest of the message adds only a few dozen.
  m.Body.resize(10 * 1024 * 1024);
  std::mt19937 rng(1);
  // Takes the top eight bits of each 32-bit number; the fixed seed keeps the body the same on each
  // run.
  for (auto& b : m.Body) b = static_cast<std::uint8_t>(rng() >> 24);
  const std::string wire = tunnel::EncodeMessage(m);
  // About 13.3 MiB of text: well inside the 20 MiB per-message budget.
  EXPECT_GT(wire.size(), 13u * 1024 * 1024);
  EXPECT_LT(wire.size(), 14u * 1024 * 1024);

  // The text arrives in 214 pieces of up to 64 KiB, so the one body string is carried across many
  // feeds before its end is seen.
  const Decoded got = decodeAll(wire, 65536);
  ASSERT_EQ(got.messages.size(), 1u);
  // Comparing inside EXPECT_TRUE reports a mismatch as a false condition, without handing the
  // large messages to the test library for printing.
  EXPECT_TRUE(got.messages[0] == m);
  EXPECT_EQ(got.errors.back(), "EOF");
}

}  // namespace
