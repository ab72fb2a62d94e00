#pragma once

// The base services' JSON body: one held MVVariant that WriteFields fills
// from the body's members and ReadFields reads back into them.
//
//   ToJsonString    resets the value to {}, WriteFields, the value as compact
//                   JSON ("" on a JSON library exception)
//   ToJson          a copy of the value (the engine calls ToJsonString first)
//   FromJson        keeps the value, ReadFields; true whatever ReadFields
//                   says, false only on a JSON library exception
//   FromJsonString  parses the text into the value and returns ReadFields;
//                   a parse error logs one ERROR line (the text cut short)
//
// Threads: one body belongs to one request.

#include <string>

#include "launcher/base/mvbase_export.h"
#include "launcher/common/mv_variant.h"
#include "launcher/common/web_api_engine.h"

namespace MORVA {
namespace Base {

class MVBASE_API JSONSerializerBase : public Common::IWebApiSerializable {
public:
    ~JSONSerializerBase() override;
    std::string ToJsonString() override;
    bool FromJson(const Common::MVVariant& value) override;
    bool FromJsonString(std::string text) override;
    Common::MVVariant ToJson() override;

    virtual void WriteFields() = 0;
    virtual bool ReadFields() = 0;

protected:
    Common::MVVariant m_value;
};

}  // namespace Base
}  // namespace MORVA
