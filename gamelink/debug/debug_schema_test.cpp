// The debug-data schema as the debug viewer and offline tools read it: the
// registered file, its messages, fields, numbers and enums, and what its
// encoding gives for the cases that readers meet.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <string>
#include <utility>
#include <vector>

#include "gamelink/debug/gamelinkdebug.pb.h"

namespace cg::client::debug {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// One expected field of a message. The default member initializer lets a scalar row be written
// with three values, as in {1, "level", I32}, leaving messageOrEnum null; the field test reads
// that pointer only for MSG and ENUM rows.
struct Field {
    int number;
    const char* name;
    FieldDescriptor::Type type;
    const char* messageOrEnum = nullptr;  // full name for message and enum fields
};

// One expected message. The name is compared with the descriptor's short name, so it carries no
// package, whereas the type names inside the fields are fully qualified. The fields stand in
// declaration order because they are matched by position.
struct Message {
    const char* name;
    std::vector<Field> fields;
};

constexpr auto I32 = FieldDescriptor::TYPE_INT32;
constexpr auto I64 = FieldDescriptor::TYPE_INT64;
// Generated accessors use the same C++ integer type for I32 and S32, but the wire encodings differ
// (plain varint against zig-zag), so swapping one for the other in the schema would make existing
// readers decode wrong values.
constexpr auto S32 = FieldDescriptor::TYPE_SINT32;
constexpr auto STR = FieldDescriptor::TYPE_STRING;
constexpr auto BOOL = FieldDescriptor::TYPE_BOOL;
constexpr auto MSG = FieldDescriptor::TYPE_MESSAGE;
constexpr auto ENUM = FieldDescriptor::TYPE_ENUM;

// The expected messages, built on the first call and then shared by reference. Order matters at
// both levels: entry m is compared with the file's message m, and field f with that message's
// field f. Position is not the field number: the first DebuggerPerfData row, at index 0, has
// number 2. A message or field added to the schema needs a row at the same position here.
const std::vector<Message>& expectedMessages() {
    static const std::vector<Message> messages = {
        {"DebuggerLogData",
         {{1, "level", I32}, {2, "file", STR}, {3, "line", I32}, {4, "function", STR}, {5, "content", STR}}},
        {"DebuggerEnvData",
         {{1, "version", STR},
          {2, "dev_id", STR},
          {3, "open_id", STR},
          {4, "user_id", STR},
          {5, "session", STR},
          {6, "process_id", STR},
          {7, "thread_id", STR},
          {8, "game_id", STR},
          {9, "proxy_ip", STR},
          {10, "proxy_port", I32},
          {11, "cgs_ip", STR},
          {12, "option", STR}}},
        {"DebuggerFrameInfoStreamData",
         {{1, "id", I32},
          {2, "codec", I32},
          {3, "width", I32},
          {4, "height", I32},
          {5, "fps", I32},
          {6, "rc", I32},
          {7, "param", I32},
          {8, "index", I64},
          {9, "len", I32},
          {10, "loss", I32},
          {11, "slice", I32}}},
        {"DebuggerFrameInfoTimeStampData",
         {{1, "pts_abs", I64},
          {2, "pts", I64},
          {3, "ets", I64},
          {4, "dts", I64},
          {5, "sts", I64},
          {6, "rts", I64},
          {7, "rts0", I64},
          {8, "dts0", I64},
          {9, "dts1", I64},
          {10, "pts0", I64}}},
        {"DebuggerFrameInfoPeriodData",
         {{1, "pts_ets", I64},
          {2, "ets_dts", I64},
          {3, "dts_sts", I64},
          {4, "rtt", I64},
          {5, "rts_rts0", I64},
          {6, "rts0_dts0", I64},
          {7, "dts0_dts1", I64},
          {8, "dts1_pts0", I64},
          {9, "total", I64}}},
        {"DebuggerFrameInfoExt", {{1, "last_non_loss_pts0", I64}}},
        {"DebuggerFrameInfoData",
         {{1, "stream", MSG, "cg.client.debug.DebuggerFrameInfoStreamData"},
          {2, "timestamp", MSG, "cg.client.debug.DebuggerFrameInfoTimeStampData"},
          {3, "period", MSG, "cg.client.debug.DebuggerFrameInfoPeriodData"},
          {4, "frameinfoext", MSG, "cg.client.debug.DebuggerFrameInfoExt"}}},
        {"DebuggerPerfData",
         {{2, "period", MSG, "cg.client.debug.DebuggerFrameInfoPeriodData"},
          {3, "fps", I32},
          {4, "bitrate", I32},
          {12, "cpu", I64},
          {13, "ram", I64},
          {14, "handle", I64}}},
        {"DebuggerInputStringData", {{1, "str", STR}}},
        {"DebuggerInputGameControllerData",
         {{1, "index", I32},
          {2, "buttons", I32},
          {3, "lt", I32},
          {4, "rt", I32},
          {5, "lx", I32},
          {6, "ly", I32},
          {7, "rx", I32},
          {8, "ry", I32},
          {9, "trace", I32}}},
        {"DebuggerInputKeyboardData", {{1, "key", I32}, {2, "pressed", BOOL}, {3, "location", I32}}},
        {"DebuggerInputMouseKeyData", {{1, "key", I32}, {2, "pressed", BOOL}}},
        {"DebuggerInputMousePosData", {{1, "x", I32}, {2, "y", I32}, {3, "w", I32}, {4, "h", I32}}},
        {"DebuggerInputMouseMoveData",
         {{1, "rx", I32}, {2, "ry", I32}, {3, "x", I32}, {4, "y", I32}, {5, "w", I32}, {6, "h", I32}}},
        {"DebuggerInputMouseWheelData",
         {{1, "z", S32}, {2, "x", I32}, {3, "y", I32}, {4, "w", I32}, {5, "h", I32}}},
        {"DebuggerInputData",
         {{1, "type", ENUM, "cg.client.debug.DebuggerInputDataType"},
          {2, "string", MSG, "cg.client.debug.DebuggerInputStringData"},
          {3, "controller", MSG, "cg.client.debug.DebuggerInputGameControllerData"},
          {4, "keyboard", MSG, "cg.client.debug.DebuggerInputKeyboardData"},
          {5, "mousekey", MSG, "cg.client.debug.DebuggerInputMouseKeyData"},
          {6, "mousepos", MSG, "cg.client.debug.DebuggerInputMousePosData"},
          {7, "mousemove", MSG, "cg.client.debug.DebuggerInputMouseMoveData"},
          {8, "mousewheel", MSG, "cg.client.debug.DebuggerInputMouseWheelData"}}},
        {"DebuggerData",
         {{1, "ts", I64},
          {2, "type", ENUM, "cg.client.debug.DebuggerDataType"},
          {3, "log", MSG, "cg.client.debug.DebuggerLogData"},
          {4, "env", MSG, "cg.client.debug.DebuggerEnvData"},
          {5, "frame", MSG, "cg.client.debug.DebuggerFrameInfoData"},
          {6, "perf", MSG, "cg.client.debug.DebuggerPerfData"},
          {7, "input", MSG, "cg.client.debug.DebuggerInputData"}}},
    };
    return messages;
}

// One expected enum, with its values as number and name pairs in declaration order. The numbers
// are written out because they may have gaps, so a value's position cannot stand in for its
// number.
struct Enum {
    const char* name;
    std::vector<std::pair<int, const char*>> values;
};

// The expected enums, matched by position like the messages. The controller button values other
// than 0 are single bits, so several fit in one integer: DIGCBT_DPAD_UP with DIGCBT_A is 1 + 4096
// = 4097. They jump from 512 to 4096, leaving 1024 and 2048 unnamed.
const std::vector<Enum>& expectedEnums() {
    static const std::vector<Enum> enums = {
        {"DebuggerDataType",
         {{0, "DDT_UNKNOWN"},
          {1, "DDT_LOG"},
          {2, "DDT_ENV"},
          {3, "DDT_AV"},
          {4, "DDT_FRAME_INFO"},
          {5, "DDT_PERF"},
          {6, "DDT_INPUT"}}},
        {"DebuggerAVDataType", {{0, "DAVDT_UNKNOWN"}, {1, "DAVDT_AUDIO"}, {2, "DAVDT_VIDEO"}}},
        {"DebuggerInputDataType",
         {{0, "DIDT_RESERVED"},
          {1, "DIDT_STRING"},
          {2, "DIDT_GAMECONTROLLER"},
          {3, "DIDT_KEYBOARD"},
          {4, "DIDT_MOUSE_KEY"},
          {5, "DIDT_MOUSE_POS"},
          {6, "DIDT_MOUSE_MOVE"},
          {7, "DIDT_MOUSE_WHEEL"}}},
        {"DebuggerInputGameControllerButtonType",
         {{0, "DIGCBT_RESERVED"},
          {1, "DIGCBT_DPAD_UP"},
          {2, "DIGCBT_DPAD_DOWN"},
          {4, "DIGCBT_DPAD_LEFT"},
          {8, "DIGCBT_DPAD_RIGHT"},
          {16, "DIGCBT_START"},
          {32, "DIGCBT_BACK"},
          {64, "DIGCBT_LEFT_THUMB"},
          {128, "DIGCBT_RIGHT_THUMB"},
          {256, "DIGCBT_LEFT_SHOULDER"},
          {512, "DIGCBT_RIGHT_SHOULDER"},
          {4096, "DIGCBT_A"},
          {8192, "DIGCBT_B"},
          {16384, "DIGCBT_X"},
          {32768, "DIGCBT_Y"}}},
        {"DebuggerInputKeyboardLocationType",
         {{0, "DIKLT_STANDARD"}, {1, "DIKLT_LEFT"}, {2, "DIKLT_RIGHT"}, {3, "DIKLT_NUM_PAD"}}},
        {"DebuggerInputMouseKeyType",
         {{0, "DIMKT_NONE"},
          {1, "DIMKT_L"},
          {2, "DIMKT_R"},
          {3, "DIMKT_M"},
          {4, "DIMKT_X1"},
          {5, "DIMKT_X2"}}},
    };
    return enums;
}

// Finds the schema's descriptor in the pool of linked-in files. The result is owned by the pool
// and is null when no file is registered under that name, which is why each caller asserts on it
// before use.
const FileDescriptor* schemaFile() {
    // Linking the generated classes registers the file at load.
    (void)DebuggerData::descriptor();
    // The pool matches the exact name the file was registered under, which here has no folder,
    // unlike the path of the included header.
    return DescriptorPool::generated_pool()->FindFileByName("gamelinkdebug.proto");
}

// Checks the file as a whole. These counts catch additions that the table-driven tests would not
// look at, such as an import, a service or an extension.
TEST(DebugSchema, FileIsRegisteredAsAProto3PackageWithoutExtras) {
    const FileDescriptor* file = schemaFile();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), "cg.client.debug");
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(file->dependency_count(), 0);
    EXPECT_EQ(file->service_count(), 0);
    EXPECT_EQ(file->extension_count(), 0);
    // Both totals must move together with the tables: 17 rows in expectedMessages and 6 in
    // expectedEnums.
    EXPECT_EQ(file->message_type_count(), 17);
    EXPECT_EQ(file->enum_type_count(), 6);
}

TEST(DebugSchema, MessagesHaveTheTabledFieldsInOrder) {
    const FileDescriptor* file = schemaFile();
    ASSERT_NE(file, nullptr);
    const auto& expected = expectedMessages();
    // Stops the test on a mismatch, because the loop below uses the table's indexes to fetch
    // descriptors and must not run past the file's last message.
    ASSERT_EQ(file->message_type_count(), static_cast<int>(expected.size()));
    for (size_t m = 0; m < expected.size(); ++m) {
        const Descriptor* message = file->message_type(static_cast<int>(m));
        SCOPED_TRACE(expected[m].name);
        EXPECT_EQ(message->name(), expected[m].name);
        EXPECT_EQ(message->nested_type_count(), 0);
        EXPECT_EQ(message->enum_type_count(), 0);
        EXPECT_EQ(message->oneof_decl_count(), 0);
        // The numbers DebuggerPerfData skips, 1 and 5 to 11, are therefore plain gaps: the schema
        // itself does not block their reuse.
        EXPECT_EQ(message->reserved_range_count(), 0);
        // Fatal for the same reason as the message count: the inner loop indexes the descriptor by
        // table position. A failure here ends the whole test, so later messages go unchecked.
        ASSERT_EQ(message->field_count(), static_cast<int>(expected[m].fields.size()));
        for (size_t f = 0; f < expected[m].fields.size(); ++f) {
            const Field& want = expected[m].fields[f];
            const FieldDescriptor* field = message->field(static_cast<int>(f));
            SCOPED_TRACE(want.name);
            EXPECT_EQ(field->name(), want.name);
            EXPECT_EQ(field->number(), want.number);
            EXPECT_EQ(field->type(), want.type);
            // In proto3 this is the label of a singular field, so the check rules out repeated
            // fields.
            EXPECT_EQ(field->label(), FieldDescriptor::LABEL_OPTIONAL);
            EXPECT_FALSE(field->has_default_value());
            // Message fields track presence by nature. A scalar or enum does so only when declared
            // `optional`, and then an explicitly set zero would be written to the wire, so this
            // fails for such a field.
            EXPECT_FALSE(field->has_presence() && field->type() != MSG);
            // The referenced type is looked up only for the kinds that have one; for a scalar row
            // messageOrEnum is null and there is nothing to compare.
            if (want.type == MSG) {
                EXPECT_EQ(field->message_type()->full_name(), want.messageOrEnum);
            }
            if (want.type == ENUM) {
                EXPECT_EQ(field->enum_type()->full_name(), want.messageOrEnum);
            }
        }
    }
}

// Walks the enums and their values by position, checking number and name. Renumbering a value
// changes what stored data means, while renaming one breaks tools that print or parse names.
TEST(DebugSchema, EnumsHaveTheTabledValuesInOrder) {
    const FileDescriptor* file = schemaFile();
    ASSERT_NE(file, nullptr);
    const auto& expected = expectedEnums();
    ASSERT_EQ(file->enum_type_count(), static_cast<int>(expected.size()));
    for (size_t e = 0; e < expected.size(); ++e) {
        const EnumDescriptor* type = file->enum_type(static_cast<int>(e));
        SCOPED_TRACE(expected[e].name);
        EXPECT_EQ(type->name(), expected[e].name);
        // Guards the value loop, which indexes the descriptor by table position.
        ASSERT_EQ(type->value_count(), static_cast<int>(expected[e].values.size()));
        for (size_t v = 0; v < expected[e].values.size(); ++v) {
            EXPECT_EQ(type->value(static_cast<int>(v))->number(), expected[e].values[v].first);
            EXPECT_EQ(type->value(static_cast<int>(v))->name(), expected[e].values[v].second);
        }
    }
}

// Pins exact bytes for the encodings that a hand-written reader is most likely to get wrong:
// omitted zeros, negative numbers and unknown field numbers.
TEST(DebugSchema, WireSizesReadersRelyOn) {
    // Every field at its zero value: nothing on the wire.
    DebuggerInputMouseKeyData released;
    // Without presence tracking, setting a field to zero equals never setting it. A reader must
    // take a missing key or pressed as 0 or false, not as an error.
    released.set_key(DIMKT_NONE);
    released.set_pressed(false);
    EXPECT_EQ(released.ByteSizeLong(), 0u);
    DebuggerData envelope;
    envelope.set_type(DDT_UNKNOWN);
    EXPECT_EQ(envelope.SerializeAsString(), "");

    // A negative int32 is sign-extended to ten bytes of varint.
    DebuggerInputMouseMoveData left;
    left.set_rx(-1);
    // The tag 0x08 is field 1 with wire type 0 (1 << 3 | 0). Nine 0xff bytes carry 63 one-bits,
    // seven each, and the final 0x01 carries the 64th, giving eleven bytes in all.
    EXPECT_EQ(left.SerializeAsString(), "\x08" + std::string(9, '\xff') + "\x01");

    // The wheel delta is zig-zag: -120 is 239, two bytes after the tag.
    DebuggerInputMouseWheelData wheel;
    // Zig-zag maps a negative n to 2 * |n| - 1, so -120 gives 239. Its low seven bits, 111, plus
    // the continuation bit make 0xef, and the remaining 1 makes 0x01. As a plain int32 it would
    // take ten bytes.
    wheel.set_z(-120);
    EXPECT_EQ(wheel.SerializeAsString(), std::string("\x08\xef\x01", 3));

    // Numbers missing from the performance record stay unknown fields.
    DebuggerPerfData perf;
    // Three varint fields, out of number order: 0x08 is field 1 with value 5, 0x28 is field 5 with
    // value 7, and 0x18 is field 3 (fps) with value 60. Parsing must succeed although the schema
    // has no field 1 or 5.
    ASSERT_TRUE(perf.ParseFromString(std::string("\x08\x05\x28\x07\x18\x3c", 6)));
    EXPECT_EQ(perf.fps(), 60);
    // Fields 1 and 5 are kept rather than dropped.
    EXPECT_EQ(perf.GetReflection()->GetUnknownFields(perf).field_count(), 2);
}

}  // namespace
}  // namespace cg::client::debug
