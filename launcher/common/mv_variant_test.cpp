#include "launcher/common/mv_variant.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace MORVA {
namespace Common {
namespace {

using json = nlohmann::json;

template <typename F>
std::string refusal(F f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "no refusal";
}

TEST(MVVariantTest, ObjectMembersIterateAndSerialiseInByteOrderOfKeys) {
    MVVariant object(json::value_t::object);
    object["b"] = 1;
    object["a"] = 2;
    object["B"] = 3;
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b"}));
    EXPECT_EQ(object.dump(), R"({"B":3,"a":2,"b":1})");
}

TEST(MVVariantTest, ConstructorsGiveTheValueTheirArgumentsSay) {
    EXPECT_TRUE(MVVariant().is_null());
    EXPECT_TRUE(MVVariant(nullptr).is_null());
    EXPECT_EQ(MVVariant(json::value_t::object).dump(), "{}");
    EXPECT_EQ(MVVariant(json::value_t::array).dump(), "[]");
    EXPECT_EQ(MVVariant(json::value_t::string).dump(), "\"\"");
    EXPECT_EQ(MVVariant(json::value_t::boolean).dump(), "false");
    EXPECT_EQ(MVVariant(3, json("x")).dump(), R"(["x","x","x"])");
    EXPECT_EQ(MVVariant({{"k", 1}, {"j", "v"}}).dump(), R"({"j":"v","k":1})");
    EXPECT_EQ(MVVariant({1, 2}).dump(), "[1,2]");
    EXPECT_EQ(MVVariant({{"k", 1}}, false, json::value_t::array).dump(), R"([["k",1]])");
}

TEST(MVVariantTest, KindRefusalsThrowAndLeaveTheTargetIntact) {
    const MVVariant null;
    const MVVariant object(json{{"a", 1}});
    const MVVariant array(json{1, 2});
    const MVVariant text(json("s"));
    for (const MVVariant* source : {&null, &object, &text}) {
        EXPECT_EQ(refusal([&] { MVArray a(*source); }), "only array type is accepted");
        EXPECT_EQ(refusal([&] { MVArray a(static_cast<const json&>(*source)); }),
                  "only array type is accepted");
    }
    for (const MVVariant* source : {&null, &array, &text}) {
        EXPECT_EQ(refusal([&] { MVDictionary d(*source); }), "only object type is accepted");
        EXPECT_EQ(refusal([&] { MVDictionary d(static_cast<const json&>(*source)); }),
                  "only object type is accepted");
    }

    MVArray list(array);
    EXPECT_EQ(refusal([&] { list = object; }), "only array type is accepted");
    EXPECT_EQ(refusal([&] { list = static_cast<const json&>(text); }), "only array type is accepted");
    EXPECT_EQ(list.dump(), "[1,2]");

    MVDictionary dict(object);
    EXPECT_EQ(refusal([&] { dict = array; }), "only object type is accepted");
    EXPECT_EQ(refusal([&] { dict = static_cast<const json&>(null); }), "only object type is accepted");
    EXPECT_EQ(dict.dump(), R"({"a":1})");

    dict = MVVariant(json{{"x", 1}, {"y", 2}, {"z", 3}});
    EXPECT_EQ(dict.dump(), R"({"x":1,"y":2,"z":3})");
    EXPECT_EQ(MVArray().dump(), "[]");
    EXPECT_EQ(MVDictionary().dump(), "{}");
}

TEST(MVVariantTest, MovedFromValuesAreNullAndSelfAssignmentKeepsTheValue) {
    MVVariant v(json{{"a", 1}});
    MVVariant taken(std::move(v));
    EXPECT_TRUE(v.is_null());  // NOLINT(bugprone-use-after-move)
    MVVariant assigned;
    assigned = std::move(taken);
    EXPECT_TRUE(taken.is_null());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(assigned.dump(), R"({"a":1})");

    MVArray a(MVVariant(json{1}));
    MVArray a2(std::move(a));
    EXPECT_TRUE(a.is_null());  // NOLINT(bugprone-use-after-move)
    MVArray a3;
    a3 = std::move(a2);
    EXPECT_TRUE(a2.is_null());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(a3.dump(), "[1]");

    MVDictionary d(MVVariant(json{{"k", "v"}}));
    MVDictionary d2(std::move(d));
    EXPECT_TRUE(d.is_null());  // NOLINT(bugprone-use-after-move)
    MVDictionary d3;
    d3 = std::move(d2);
    EXPECT_TRUE(d2.is_null());  // NOLINT(bugprone-use-after-move)

    const MVDictionary& same = d3;
    d3 = same;
    EXPECT_EQ(d3.dump(), R"({"k":"v"})");
    // Copies are deep.
    MVDictionary copy(d3);
    copy["k"] = "changed";
    EXPECT_EQ(d3.dump(), R"({"k":"v"})");
}

TEST(MVVariantTest, PointerViewsShareTheObjectOrComeBackEmpty) {
    EXPECT_EQ(MVVariantPtrToDict(nullptr), nullptr);
    EXPECT_EQ(MVVariantPtrToDict(std::make_shared<MVVariant>()), nullptr);
    EXPECT_EQ(MVVariantPtrToDict(std::make_shared<MVVariant>(json{1})), nullptr);
    EXPECT_EQ(MVVariantPtrToArray(std::make_shared<MVVariant>(json{{"a", 1}})), nullptr);

    auto object = std::make_shared<MVVariant>(json::value_t::object);
    const long before = object.use_count();
    std::shared_ptr<MVDictionary> dict = MVVariantPtrToDict(object);
    ASSERT_NE(dict, nullptr);
    EXPECT_EQ(object.use_count(), before + 1);
    (*dict)["added"] = true;
    EXPECT_EQ(object->dump(), R"({"added":true})");

    auto array = std::make_shared<MVVariant>(json::value_t::array);
    std::shared_ptr<MVArray> list = MVVariantPtrToArray(array);
    ASSERT_NE(list, nullptr);
    list->push_back(1);
    EXPECT_EQ(array->dump(), "[1]");
}

}  // namespace
}  // namespace Common
}  // namespace MORVA
