#include "launcher/common/uuid.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace MORVA {
namespace Common {
namespace UUID {

std::string UUIDString() {
    // The generator reads the system's random source (getrandom) and sets
    // the version and variant bits.
    boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

}  // namespace UUID
}  // namespace Common
}  // namespace MORVA
