/*
 * Checks MVVariant, MVArray and MVDictionary mostly through their serialised text: construction,
 * kind refusals, moves, the depth bound on parsing and copying, and the pointer views. The helpers
 * build deep values without copying them and turn an expected exception into its message, so a
 * missing throw shows up as a wrong text. The depth tests use values at the bound, one level past
 * it and 100,000 levels deep.
 */
#include "launcher/common/mv_variant.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace MORVA {
namespace Common {
namespace {

using json = nlohmann::json;

// Arrays (or objects, each under the key "k") `depth` levels deep, built in
// memory and moved into the variant, so nothing is copied on the way.
MVVariant nested(int depth, bool objects = false) {
    // The innermost empty container counts as level 1 and the loop adds depth - 1 wrappers: depth
    // 3 gives [[[]]] or {"k":{"k":{}}}.
    json value = objects ? json::object() : json::array();
    for (int level = 1; level < depth; ++level)
        value = objects ? json::object({{"k", std::move(value)}}) : json::array({std::move(value)});
    MVVariant variant;
    // The cast is needed for values past the bound: assigning to variant itself would take the
    // copying overload, which throws DepthError.
    static_cast<json&>(variant) = std::move(value);
    return variant;
}

// arrayText(2) is "[[]]", two levels.
std::string arrayText(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Catches the library's base exception, so the same helper serves the parse_error of parse and the
// DepthError of the copies. The message is copied into the returned string before the exception
// object goes away.
template <typename F>
std::string depthRefusal(F f) {
    try {
        f();
    } catch (const json::exception& e) {
        return e.what();
    }
    return "no refusal";
}

// Only the kind refusals are caught. Another exception, such as DepthError, leaves the helper and
// fails the test.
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
    // Upper case sorts before lower case because "B" is byte 0x42 and "a" is 0x61, whatever the
    // order of insertion.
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
    // A list of this shape becomes an object in the deducing case above. With deduction off it
    // stays an array holding the array ["k",1].
    EXPECT_EQ(MVVariant({{"k", 1}}, false, json::value_t::array).dump(), R"([["k",1]])");
}

TEST(MVVariantTest, KindRefusalsThrowAndLeaveTheTargetIntact) {
    const MVVariant null;
    const MVVariant object(json{{"a", 1}});
    const MVVariant array(json{1, 2});
    const MVVariant text(json("s"));
    // Both constructors are tried for each wrong kind. The cast is what reaches the const json&
    // overload, as a plain MVVariant argument selects the other one.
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
    // Both refused assignments checked the kind before touching the list, so the first content is
    // still there.
    EXPECT_EQ(list.dump(), "[1,2]");

    MVDictionary dict(object);
    EXPECT_EQ(refusal([&] { dict = array; }), "only object type is accepted");
    EXPECT_EQ(refusal([&] { dict = static_cast<const json&>(null); }), "only object type is accepted");
    EXPECT_EQ(dict.dump(), R"({"a":1})");

    // An accepted assignment replaces the whole content and merges nothing: the member "a" is
    // gone.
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
    // Moving into an existing value swaps through a temporary, so the source ends up null and does
    // not receive the target's old content.
    assigned = std::move(taken);
    EXPECT_TRUE(taken.is_null());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(assigned.dump(), R"({"a":1})");

    // json{1} is the one-element array [1], not the number 1, so the array constructor accepts it.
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

    // Assigning through a reference to the same object runs the copy assignment with equal source
    // and target. The value survives because the copy is made before the swap.
    const MVDictionary& same = d3;
    d3 = same;
    EXPECT_EQ(d3.dump(), R"({"k":"v"})");
    // Copies are deep.
    MVDictionary copy(d3);
    // The change is made in the copy; the original must not see it.
    copy["k"] = "changed";
    EXPECT_EQ(d3.dump(), R"({"k":"v"})");
}

TEST(MVVariantTest, ParseRefusesTextNestedPastTheBound) {
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    } cases[] = {
        {"arrays at the bound", arrayText(MVVariant::kMaxDepth), true},
        {"arrays one past", arrayText(MVVariant::kMaxDepth + 1), false},
        {"objects at the bound", nested(MVVariant::kMaxDepth, true).dump(), true},
        {"100,000 arrays", arrayText(100000), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With exceptions off a refusal is a discarded value, so the result must be discarded
        // exactly when the case is not accepted.
        EXPECT_EQ(MVVariant::parse(c.text, false).is_discarded(), !c.accepted);
        if (c.accepted) {
            // The case texts hold no blanks, so a correct parse serialises back to the same bytes.
            EXPECT_EQ(MVVariant::parse(c.text).dump(), c.text);
        } else {
            // The message and the exception type are checked separately, because depthRefusal
            // accepts any exception of the library.
            EXPECT_NE(depthRefusal([&] { MVVariant::parse(c.text); }).find("nesting deeper than 512 levels"),
                      std::string::npos);
            EXPECT_THROW(MVVariant::parse(c.text), json::parse_error);
        }
    }
    // The library's own rules still hold.
    EXPECT_THROW(MVVariant::parse(R"({"a":1} x)"), json::parse_error);
    // The same text is refused or accepted depending only on ignoreComments, which shows that
    // parse passes the flag on.
    EXPECT_TRUE(MVVariant::parse("[1] /**/", false).is_discarded());
    EXPECT_EQ(MVVariant::parse("[1] /**/", false, true).dump(), "[1]");
}

TEST(MVVariantTest, CopiesOfValuesNestedPastTheBoundThrowAndLeaveTheTargetIntact) {
    // The sources are constants shared by every row of the table below; they are built by moves,
    // since the ones past the bound could not be copied into place.
    const MVVariant arraysAtBound = nested(MVVariant::kMaxDepth);
    const MVVariant objectsAtBound = nested(MVVariant::kMaxDepth, true);
    const MVVariant arraysPast = nested(MVVariant::kMaxDepth + 1);
    const MVVariant objectsPast = nested(MVVariant::kMaxDepth + 1, true);
    const MVVariant arraysFar = nested(100000);
    const MVVariant objectsFar = nested(100000, true);
    // The targets of the assignments, filled before each one.
    MVVariant variant;
    MVArray array;
    MVDictionary dictionary;
    const json kept{{"kept", 1}};
    struct Copy {
        const char* name;
        bool objects;  // the source must be an object
        // Runs one copying operation and returns its result as a plain MVVariant, so that one loop
        // can compare the results of all three types.
        std::function<MVVariant(const MVVariant& source)> copy;
        const MVVariant* target;  // for an assignment: what must hold `kept` after a refusal
    } copies[] = {
        {"MVVariant(const MVVariant&)", false, [](const MVVariant& s) { return MVVariant(s); }, nullptr},
        {"MVVariant(const json&)", false,
         [](const MVVariant& s) { return MVVariant(static_cast<const json&>(s)); }, nullptr},
        {"MVVariant(count, value)", false,
         [](const MVVariant& s) { return MVVariant(MVVariant(1, s).at(0)); }, nullptr},
        {"MVArray(const MVVariant&)", false, [](const MVVariant& s) { return MVVariant(MVArray(s)); },
         nullptr},
        {"MVDictionary(const json&)", true,
         [](const MVVariant& s) { return MVVariant(MVDictionary(static_cast<const json&>(s))); }, nullptr},
        {"MVVariant = const MVVariant&", false,
         [&](const MVVariant& s) {
             // The target gets known content first, so the loop can tell a refused assignment that
             // kept it from one that damaged it.
             variant = kept;
             variant = s;
             return variant;
         },
         &variant},
        {"MVVariant = const json&", false,
         [&](const MVVariant& s) {
             variant = kept;
             variant = static_cast<const json&>(s);
             return variant;
         },
         &variant},
        {"MVArray = const json&", false,
         [&](const MVVariant& s) {
             // The array is emptied first because an earlier run may have left the source at the
             // bound in it. An MVArray cannot hold the object itself, so the known content here is
             // [{"kept":1}].
             array = MVArray();
             array.push_back(kept);
             array = static_cast<const json&>(s);
             return MVVariant(array);
         },
         &array},
        {"MVDictionary = const MVVariant&", true,
         [&](const MVVariant& s) {
             dictionary = kept;
             dictionary = s;
             return MVVariant(dictionary);
         },
         &dictionary},
    };
    for (const Copy& c : copies) {
        SCOPED_TRACE(c.name);
        const MVVariant& atBound = c.objects ? objectsAtBound : arraysAtBound;
        // The comparison covers the whole tree, so a copy at exactly 512 levels must be complete
        // and not just accepted.
        EXPECT_EQ(c.copy(atBound), atBound);
        for (const MVVariant* past :
             {c.objects ? &objectsPast : &arraysPast, c.objects ? &objectsFar : &arraysFar}) {
            EXPECT_NE(depthRefusal([&] { c.copy(*past); }).find("nesting deeper than 512 levels"),
                      std::string::npos);
            if (c.target != nullptr) {
                const std::string left = c.target->dump();
                // Two texts are allowed because the array target holds the kept object inside an
                // array, while the other targets hold it directly.
                EXPECT_TRUE(left == kept.dump() || left == json::array({kept}).dump()) << left;
            }
        }
        // The loop above checked only the message; this pins the type that callers can catch.
        EXPECT_THROW(c.copy(c.objects ? objectsPast : arraysPast), morva::platform::json::DepthError);
    }
}

TEST(MVVariantTest, PointerViewsShareTheObjectOrComeBackEmpty) {
    EXPECT_EQ(MVVariantPtrToDict(nullptr), nullptr);
    // A pointer to a null JSON value is refused like one to any other wrong kind; it is not the
    // same case as the empty pointer above.
    EXPECT_EQ(MVVariantPtrToDict(std::make_shared<MVVariant>()), nullptr);
    EXPECT_EQ(MVVariantPtrToDict(std::make_shared<MVVariant>(json{1})), nullptr);
    EXPECT_EQ(MVVariantPtrToArray(std::make_shared<MVVariant>(json{{"a", 1}})), nullptr);

    auto object = std::make_shared<MVVariant>(json::value_t::object);
    // The view adds one owner to the same count, here from 1 to 2, so the object would outlive its
    // first pointer.
    const long before = object.use_count();
    std::shared_ptr<MVDictionary> dict = MVVariantPtrToDict(object);
    ASSERT_NE(dict, nullptr);
    EXPECT_EQ(object.use_count(), before + 1);
    (*dict)["added"] = true;
    // The member was added through the view and shows in the original, so both point to one
    // object.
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
