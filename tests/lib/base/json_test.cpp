#include "lib/base/json.h"

#include <gtest/gtest.h>

namespace {

struct Inner {
  uint64_t UID = 0;
  std::string Comment;
  std::array<uint8_t, 4> Sig{};
  static constexpr auto jsonFields() {
    return std::tuple{wire::field("uid", &Inner::UID), wire::field("comment", &Inner::Comment, wire::omitEmpty),
                      wire::field("sig", &Inner::Sig)};
  }
};

struct Outer {
  std::string Name = "n";
  bool Flag = false;
  int Count = 0;
  double Cost = 0;
  Inner In;
  std::vector<std::string> List;
  std::map<std::string, wire::Json> Extra;
  wire::RawJson Raw;
  std::optional<std::string> Error;
  static constexpr auto jsonFields() {
    return std::tuple{wire::field("name", &Outer::Name),      wire::field("flag", &Outer::Flag, wire::omitEmpty),
                      wire::field("count", &Outer::Count),    wire::field("cost", &Outer::Cost),
                      wire::field("in", &Outer::In),          wire::field("list", &Outer::List, wire::omitEmpty),
                      wire::field("extra", &Outer::Extra, wire::omitEmpty),
                      wire::field("raw", &Outer::Raw, wire::omitEmpty),
                      wire::field("error", &Outer::Error, wire::omitEmpty)};
  }
};

TEST(Json, WritesFieldOrderOmitsEmptyAndSortsDictionaries) {
  Outer o;
  o.Name = "a<b>&c";
  o.Count = 3;
  o.Cost = 1.5;
  o.In.UID = 7;
  o.In.Sig = {1, 2, 3, 255};
  o.Extra["zeta"] = 1;
  o.Extra["alpha"] = "x";
  o.Extra["Beta"] = true;
  EXPECT_EQ(wire::marshal(o),
            R"({"name":"a\u003cb\u003e\u0026c","count":3,"cost":1.5,"in":{"uid":7,"sig":[1,2,3,255]},)"
            R"("extra":{"Beta":true,"alpha":"x","zeta":1}})");
}

TEST(Json, RawMembersAndOptionalsRoundTrip) {
  Outer o;
  o.Raw.text = R"({"b":1,"a":[true,null]})";
  o.Error = "bad";
  std::string text = wire::marshal(o);
  EXPECT_NE(text.find(R"("raw":{"b":1,"a":[true,null]})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("error":"bad")"), std::string::npos) << text;
  Outer back;
  ASSERT_FALSE(wire::unmarshal(text, back));
  EXPECT_EQ(back.Raw.text, R"({"b":1,"a":[true,null]})");
  ASSERT_TRUE(back.Error);
  EXPECT_EQ(*back.Error, "bad");
}

TEST(Json, ReadingIgnoresUnknownMatchesCaseAndKeepsDefaults) {
  Outer o;
  o.Count = 9;
  ASSERT_FALSE(wire::unmarshal(R"({"NAME":"x","unknown":[1,2],"In":{"Uid":5},"error":null})", o));
  EXPECT_EQ(o.Name, "x");
  EXPECT_EQ(o.Count, 9);  // absent member keeps its value
  EXPECT_EQ(o.In.UID, 5u);
  EXPECT_FALSE(o.Error);
}

TEST(Json, ExactNameWinsOverCaseFold) {
  struct Two {
    std::string Lower, Upper;
    static constexpr auto jsonFields() {
      return std::tuple{wire::field("mode", &Two::Lower), wire::field("Mode", &Two::Upper)};
    }
  } t;
  ASSERT_FALSE(wire::unmarshal(R"({"Mode":"u","MODE":"x"})", t));
  EXPECT_EQ(t.Upper, "u");
  EXPECT_EQ(t.Lower, "x");  // no exact match: the first field equal without case
}

TEST(Json, TypeProblemsAreReportedAfterReadingTheRest) {
  Outer o;
  auto err = wire::unmarshal(R"({"count":"three","name":"later"})", o);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("count"), std::string::npos) << err.message();
  EXPECT_EQ(o.Name, "later");
  EXPECT_EQ(o.Count, 0);
}

TEST(Json, OptionalOfTheWrongTypeStaysAsItWas) {
  struct Opts {
    std::optional<bool> On;
    std::optional<std::string> Name = "kept";
    static constexpr auto jsonFields() { return std::tuple{wire::field("on", &Opts::On), wire::field("name", &Opts::Name)}; }
  };
  Opts o;
  auto err = wire::unmarshal(R"({"on":"true","name":7})", o);
  ASSERT_TRUE(err);
  EXPECT_FALSE(o.On.has_value());  // not "present and false"
  EXPECT_EQ(o.Name, "kept");
  ASSERT_FALSE(wire::unmarshal(R"({"on":false})", o));
  EXPECT_EQ(o.On, false);
}

TEST(Json, FirstValueOfALongerText) {
  struct Opts {
    std::optional<bool> On;
    static constexpr auto jsonFields() { return std::tuple{wire::field("on", &Opts::On)}; }
  };
  Opts o;
  EXPECT_FALSE(wire::unmarshalFirst(std::string(R"( {"on":true} )") + std::string(100, 'x'), o));
  EXPECT_EQ(o.On, true);
  EXPECT_TRUE(wire::unmarshalFirst(R"({"on":)", o));  // cut off inside the value
  std::string member;
  EXPECT_TRUE(wire::unmarshalFirst(R"({"on":1}{"on":true})", o, &member));
  EXPECT_EQ(member, "on");
  EXPECT_EQ(o.On, true);
}

// A document nested as deep as a hostile peer likes must fail as text, before any recursive
// reader or writer walks it (60,000 levels overflowed the writer's stack).
TEST(Json, NestingIsBoundedWhereTheTextIsParsed) {
  auto nested = [](size_t depth, std::string_view open = "[", std::string_view close = "]") {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += open;
    for (size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  struct Rec {
    wire::RawJson Data;
    static constexpr auto jsonFields() { return std::tuple{wire::field("data", &Rec::Data)}; }
  };
  for (size_t depth : {size_t(wire::kMaxDepth) + 1, size_t(60000)}) {
    Rec r;
    auto err = wire::unmarshal(R"({"data":)" + nested(depth - 1) + "}", r);
    ASSERT_TRUE(err) << depth;
    EXPECT_EQ(err.message(), "json: nesting deeper than 512 levels");
    EXPECT_TRUE(wire::unmarshalFirst(nested(depth, "{\"a\":", "}"), r)) << depth;
  }
  Rec ok;
  ASSERT_FALSE(wire::unmarshal(R"({"data":)" + nested(wire::kMaxDepth - 1) + "}", ok));
  EXPECT_EQ(ok.Data.text, nested(wire::kMaxDepth - 1));
  // Brackets inside texts are not nesting, escaped quotes do not end a text, and what follows
  // the first value does not count for parseFirst.
  std::string brackets = "\"" + std::string(2000, '[') + "\\\"" + std::string(2000, '{') + "\"";
  EXPECT_TRUE(wire::parse("[" + brackets + "]"));
  EXPECT_TRUE(wire::parseFirst("[1] " + nested(60000)));
}

TEST(Json, IntegersRejectFractionsSignsAndOverflow) {
  struct Nums {
    uint64_t U = 1;
    int32_t I = 1;
    static constexpr auto jsonFields() { return std::tuple{wire::field("u", &Nums::U), wire::field("i", &Nums::I)}; }
  };
  const char* bad[] = {R"({"u":-1})", R"({"u":1.5})", R"({"i":2147483648})", R"({"i":true})"};
  for (const char* text : bad) {
    Nums n;
    EXPECT_TRUE(wire::unmarshal(text, n)) << text;
  }
  Nums n;
  ASSERT_FALSE(wire::unmarshal(R"({"u":18446744073709551615,"i":-2147483648})", n));
  EXPECT_EQ(n.U, 18446744073709551615ull);
  EXPECT_EQ(n.I, -2147483648);
}

TEST(Json, SyntaxErrorsChangeNothing) {
  Outer o;
  auto err = wire::unmarshal(R"({"name":"x",)", o);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("json: ", 0), 0u) << err.message();
  EXPECT_EQ(o.Name, "n");
}

TEST(Json, EscapesAndIndentation) {
  wire::Json j = wire::Json::object();
  j["s"] = std::string("tab\t nl\n ctl\x01 sep\xe2\x80\xa8 bad\xff 中");
  j["e"] = wire::Json::array();
  j["o"] = wire::Json::object();
  j["n"] = wire::Json::array({1, 2.0, 1e21, 0.000001, 1e-7});
  EXPECT_EQ(wire::dump(j),
            R"({"s":"tab\t nl\n ctl\u0001 sep\u2028 bad\ufffd 中","e":[],"o":{},"n":[1,2,1e+21,0.000001,1e-7]})");
  EXPECT_EQ(wire::dump(wire::Json::parse(R"({"a":{"b":[1]},"c":[]})"), 2),
            "{\n  \"a\": {\n    \"b\": [\n      1\n    ]\n  },\n  \"c\": []\n}");
}

}  // namespace
