/*
 * Saves data through a Writer, feeds the resulting bytes to a Reader and compares what comes back.
 * Both are passed as a Stream, so one function can describe a layout for saving and loading alike.
 * Plain values carry no names in the buffer, so loading has to repeat the calls of saving in the
 * same order, with tags as checkpoints between sections. Failures arrive as std::runtime_error,
 * whose text tells a wrong tag from missing bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "state.hpp"

namespace {

using ps2::state::Reader;
using ps2::state::Stream;
using ps2::state::Writer;

// An empty result means that f did not throw, so comparing with "" checks for success. Exceptions
// of another type pass through and fail the test.
std::string error_of(const std::function<void()> &f) {
    try {
        f();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "";
}

struct Device {
    std::uint32_t a = 0;
    std::uint64_t b = 0;
    std::vector<std::uint16_t> list;
    std::map<std::uint32_t, std::uint64_t> table;
    std::set<std::uint32_t> keys;

    // The order of these calls is the format. A field added here is saved and loaded by the same
    // line, so the two directions cannot drift apart.
    void state(Stream &s) {
        s.tag("device");
        s.value(a);
        s.value(b);
        s.vec(list);
        s.map(table);
        s.set(keys);
    }
};

TEST(StateStream, OneFunctionServesBothDirections) {
    Device d;
    d.a = 7;
    d.b = 0x1122334455667788ull;
    d.list = {1, 2, 3};
    d.table = {{5, 50}, {1, 10}};
    d.keys = {9, 3};
    Writer w;
    EXPECT_TRUE(w.writing);
    EXPECT_EQ(w.version, 0u);
    d.state(w);
    w.tag("end");

    Device e;
    // The target starts with other contents, so a load that appended or merged would be noticed:
    // the five nines and key 77 must be gone afterwards.
    e.list = {9, 9, 9, 9, 9};
    e.table = {{77, 1}};
    Reader r(w.buffer().data(), w.buffer().size());
    EXPECT_FALSE(r.writing);
    e.state(r);
    r.tag("end");
    EXPECT_EQ(e.a, 7u);
    EXPECT_EQ(e.b, d.b);
    EXPECT_EQ(e.list, d.list);  // 3 elements loaded over 5 leave 3
    EXPECT_EQ(e.table, d.table);
    EXPECT_EQ(e.keys, d.keys);
    EXPECT_EQ(r.available(), 0u);
}

TEST(StateStream, TagBytes) {
    Writer w;
    w.tag("ee");
    w.tag("verylongname");
    const auto &b = w.buffer();
    // Two tags of 8 bytes: a short name is padded with zeros, a long one is cut.
    ASSERT_EQ(b.size(), 16u);
    EXPECT_EQ(std::memcmp(b.data(), "ee\0\0\0\0\0\0", 8), 0);
    EXPECT_EQ(std::memcmp(b.data() + 8, "verylong", 8), 0);

    Reader r(b.data(), b.size());
    // The padding takes part in the comparison, so the stored "ee" does not match a longer name
    // that begins with it.
    EXPECT_EQ(error_of([&] { r.tag("eehw"); }), "state section mismatch at eehw");
    Reader r2(b.data(), b.size());
    r2.tag("ee");
    EXPECT_EQ(error_of([&] { r2.tag("verylongnamediffers"); }), "");  // only 8 bytes are compared
    Reader r3(b.data() + 8, 8);
    EXPECT_EQ(error_of([&] { r3.tag("verylong_but_other"); }), "");
    Reader r4(b.data() + 8, 8);
    EXPECT_EQ(error_of([&] { r4.tag("verylonX"); }), "state section mismatch at verylonX");
}

TEST(StateStream, ShortDataIsTruncatedNotMismatch) {
    Writer w;
    w.tag("ee");
    // One byte short of a tag. The seven bytes present do match, so the length has to be checked
    // first.
    Reader r(w.buffer().data(), 7);
    EXPECT_EQ(error_of([&] { r.tag("ee"); }), "state file is truncated");

    std::uint32_t v = 0x55;
    Reader r2(w.buffer().data(), 3);
    EXPECT_EQ(error_of([&] { r2.value(v); }), "state file is truncated");
    EXPECT_EQ(v, 0x55u);  // nothing was copied
}

TEST(StateStream, EmptyVectorEmptiesTarget) {
    Writer w;
    std::vector<std::uint32_t> none;
    w.vec(none);
    std::vector<std::uint32_t> filled = {1, 2, 3};
    Reader r(w.buffer().data(), w.buffer().size());
    r.vec(filled);
    EXPECT_TRUE(filled.empty());
}

TEST(StateStream, RepeatedMapKeyKeepsLaterValue) {
    Writer w;
    // Laid out by hand as count, key, value, key, value, because a std::map cannot hold the
    // repeated key that is needed here.
    std::uint32_t count = 2, key = 4;
    std::uint64_t first = 1, second = 2;
    w.value(count);
    w.value(key);
    w.value(first);
    w.value(key);
    w.value(second);
    std::map<std::uint32_t, std::uint64_t> m;
    Reader r(w.buffer().data(), w.buffer().size());
    r.map(m);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[4], 2u);

    std::set<std::uint32_t> s;
    Reader r2(w.buffer().data(), 4 + 4 + 4);  // count 2, keys 4 and the low half of `first`
    r2.set(s);
    EXPECT_EQ(s, (std::set<std::uint32_t>{1, 4}));
}

// A damaged count must not be trusted with an allocation: it is checked against what is left.
TEST(StateStream, DamagedCountsAreTruncated) {
    Writer w;
    std::uint32_t huge = 0xFFFFFFF0u;
    w.value(huge);
    std::uint64_t pad = 0;
    w.value(pad);
    const auto &b = w.buffer();

    std::vector<std::uint64_t> v = {1};
    Reader r1(b.data(), b.size());
    EXPECT_EQ(error_of([&] { r1.vec(v); }), "state file is truncated");
    // The count is refused before the vector is resized, so the old element survives.
    EXPECT_EQ(v.size(), 1u);

    std::map<std::uint32_t, std::uint32_t> m = {{1, 1}};
    Reader r2(b.data(), b.size());
    EXPECT_EQ(error_of([&] { r2.map(m); }), "state file is truncated");

    std::set<std::uint32_t> s = {1};
    Reader r3(b.data(), b.size());
    EXPECT_EQ(error_of([&] { r3.set(s); }), "state file is truncated");

    // A count that fits exactly is fine.
    std::uint32_t two = 2;
    Writer ok;
    ok.value(two);
    ok.value(pad);
    ok.value(pad);
    Reader r4(ok.buffer().data(), ok.buffer().size());
    r4.vec(v);
    EXPECT_EQ(v.size(), 2u);
}

TEST(StateStream, MapWithCustomValueMover) {
    std::map<std::uint32_t, std::vector<std::uint8_t>> m = {{2, {1, 2}}, {1, {}}};
    // The value type has a count of its own. Key 1 holds an empty vector, which must still come
    // back as an entry.
    auto mover = [](Stream &s, std::vector<std::uint8_t> &v) { s.vec(v); };
    Writer w;
    w.map(m, mover);
    std::map<std::uint32_t, std::vector<std::uint8_t>> back;
    Reader r(w.buffer().data(), w.buffer().size());
    r.map(back, mover);
    EXPECT_EQ(back, m);
}

}  // namespace
