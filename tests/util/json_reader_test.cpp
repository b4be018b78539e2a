/*
 * Describes two small record types as constant field tables and checks what reading JSON against
 * them gives: a value, or an error whose full text, position included, must match. A Shape wraps a
 * record, a list of records or anything at all, and the same call reads them all. One table of
 * cases covers the checks on content; separate tests cover broken syntax and the getters that take
 * fields out of a value already read.
 */
#include "util/json_reader.hpp"

#include <gtest/gtest.h>

namespace jr = util::json_reader;
using jr::Need;

namespace {

// Comes before the outer table, whose "inner" and "items" fields both refer to the record built
// from it.
constexpr jr::Field INNER_FIELDS[] = {jr::u64("n", Need::required)};
constexpr jr::Record INNER{"struct Inner", INNER_FIELDS};

// The fields differ in what they put up with: "name" must be present and not null, "note" may be
// absent but not null, "maybe" and "items" may be either.
constexpr jr::Field OUTER_FIELDS[] = {
    jr::text("name", Need::required), jr::text("note"),           jr::text("maybe", Need::nullable),
    jr::texts("tags"),                jr::record("inner", INNER), jr::records("items", INNER, Need::nullable),
};
constexpr jr::Record OUTER{"struct Outer", OUTER_FIELDS};

}  // namespace

TEST(JsonReader, ChecksWhileReading) {
    struct Case {
        jr::Shape shape;
        std::string json;
        std::string error;  // empty: reads fine
    };
    const auto one = jr::Shape::of(OUTER);
    const auto many = jr::Shape::list_of(OUTER);
    // Columns count from 1 and point at the last byte of an offending scalar or key: in
    // {"name":null} the null fills columns 9 to 12, so the error says 12. A missing field is
    // reported at the brace that closes its object. Unknown fields are passed over, even when
    // repeated.
    const std::vector<Case> table = {
        {one, R"({"name":"a"})", ""},
        {one, R"({"name":"a","maybe":null,"items":null,"unknown":{"name":5,"x":[1,{}]}})", ""},
        {one, R"({"name":"a","tags":["x","y"],"inner":{"n":0},"items":[{"n":1},{"n":2,"extra":[]}]})", ""},
        {many, "[]", ""},
        {jr::Shape::anything(), R"([1,{"name":null},"x"])", ""},
        {jr::Shape::anything(), "5", ""},
        {one, "{\n}", "missing field `name` at line 2 column 1"},
        {one, R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
        {one, R"({"unknown":1,"unknown":2,"name":"a"})", ""},
        {one, R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
        {one, R"({"name":"a","note":null})", "invalid type: null, expected a string at line 1 column 23"},
        {one, R"({"name":"a","tags":["x",true]})", "invalid type: boolean `true`, expected a string at line 1 column 28"},
        {one, R"({"name":"a","tags":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 22"},
        {one, R"({"name":"a","inner":{"n":-3}})", "invalid value: integer `-3`, expected u64 at line 1 column 27"},
        {one, R"({"name":"a","inner":{"n":1.5}})", "invalid type: floating point `1.5`, expected u64 at line 1 column 28"},
        {one, R"({"name":"a","inner":{}})", "missing field `n` at line 1 column 22"},
        {one, R"({"name":"a","items":[{"n":1},7]})", "invalid type: integer `7`, expected struct Inner at line 1 column 30"},
        {one, "{\"name\":\"a\",\"inner\":{\"n\":-3\n}}", "invalid value: integer `-3`, expected u64 at line 1 column 27"},
        {many, "5", "invalid type: integer `5`, expected a sequence at line 1 column 1"},
        {one, R"({"name":"a","inner":{"n":-3}})", "invalid value: integer `-3`, expected u64 at line 1 column 27"},
        {one, R"({"name":7})", "invalid type: integer `7`, expected a string at line 1 column 9"},
        {one, R"([])", "invalid type: sequence, expected struct Outer at line 1 column 2"},
        {many, R"({})", "invalid type: map, expected a sequence at line 1 column 2"},
        {many, R"([{"name":"a"},[]])", "invalid type: sequence, expected struct Outer at line 1 column 16"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.json);
        auto r = jr::read(c.json, c.shape);
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << r.error().text();
            continue;
        }
        // Stops the test here, since a successful result has no error to compare.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), c.error);
    }
}

TEST(JsonReader, SyntaxErrorsCarryTheParsersOwnPosition) {
    auto r = jr::read("{\"name\":\n", jr::Shape::of(OUTER));
    ASSERT_FALSE(r.has_value());
    // A syntax error leaves this field at 0, as its position is already part of the message.
    EXPECT_EQ(r.error().line, 0u);
    EXPECT_TRUE(r.error().text().starts_with("parse error at line 2, column 1: ")) << r.error().text();
    // The JSON library's own exception prefix must not reach the reader of the message.
    EXPECT_EQ(r.error().text().find("[json.exception"), std::string::npos);
}

TEST(JsonReader, GettersReadAbsentAndNullAsEmpty) {
    auto r = jr::read(R"({"name":"a","maybe":null,"tags":["x","y"],"inner":{"n":7}})", jr::Shape::of(OUTER));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(jr::text_of(*r, "name"), "a");
    EXPECT_EQ(jr::text_of(*r, "maybe"), "");
    EXPECT_EQ(jr::text_of(*r, "note"), "");
    EXPECT_EQ(jr::texts_of(*r, "tags"), (std::vector<std::string>{"x", "y"}));
    // "items" is absent from this input, so even the getter for lists of strings gives an empty
    // list.
    EXPECT_TRUE(jr::texts_of(*r, "items").empty());
    EXPECT_EQ(jr::u64_of(r->at("inner"), "n"), 7u);
}
