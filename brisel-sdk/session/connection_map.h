#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "brisel-sdk/connection/connection.h"

namespace brisel {

// A session's connections by connection id.
//
// Threads: every operation may be called from any thread; one mutex guards
// the map and is held only inside these calls. Nothing here calls into a
// connection, and no connection is released under the mutex: the operations
// that remove entries hand them back, so a connection whose destruction
// re-enters the session (and its map) is released by the caller, outside the
// lock. Walks over the map run on a snapshot, so a connection's callbacks may
// change the map while a session iterates.
class ConnectionMap {
public:
    using Entries = std::unordered_map<int, std::shared_ptr<Connection>>;

    ConnectionMap() = default;
    ConnectionMap(const ConnectionMap&) = delete;
    ConnectionMap& operator=(const ConnectionMap&) = delete;

    // Enters the connection under connId. An id already present keeps its
    // entry; false then (the connection given is not taken).
    bool insert(int connId, std::shared_ptr<Connection> connection);
    // The connection under connId, empty when there is none.
    std::shared_ptr<Connection> find(int connId) const;
    // The map's shared owner of the connection object, empty when the map
    // does not hold it (for events that name the connection by its address).
    std::shared_ptr<Connection> findByObject(const Connection* connection) const;
    // The connections in map order at the moment of the call.
    std::vector<std::shared_ptr<Connection>> snapshot() const;
    // Removes connId and hands its connection back (empty when absent).
    [[nodiscard]] std::shared_ptr<Connection> erase(int connId);
    // Empties the map and hands every entry back.
    [[nodiscard]] Entries takeAll();
    size_t size() const;

private:
    mutable std::mutex m_mutex;
    Entries m_entries;  // guarded by m_mutex
};

}  // namespace brisel
