/*
 * Keeps shared owners of connections by id behind one mutex. Lookups copy the shared pointer while
 * the lock is held, so a connection stays alive for its caller even if another thread removes the
 * entry right after. Removals move ownership out to the caller.
 */
#include "brisel-sdk/session/connection_map.h"

namespace brisel {

bool ConnectionMap::insert(int connId, std::shared_ptr<Connection> connection) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // try_emplace leaves the argument alone when the id is taken, so a
    // refused connection is released by the caller, not under the lock.
    return m_entries.try_emplace(connId, std::move(connection)).second;
}

std::shared_ptr<Connection> ConnectionMap::find(int connId) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(connId);
    return it == m_entries.end() ? nullptr : it->second;
}

std::shared_ptr<Connection> ConnectionMap::findByObject(const Connection* connection) const {
    if (!connection) return nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Linear scan that compares addresses only; the argument is never dereferenced.
    for (const auto& entry : m_entries)
        if (entry.second.get() == connection) return entry.second;
    return nullptr;
}

std::vector<std::shared_ptr<Connection>> ConnectionMap::snapshot() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::shared_ptr<Connection>> out;
    out.reserve(m_entries.size());
    for (const auto& entry : m_entries) out.push_back(entry.second);
    return out;
}

std::shared_ptr<Connection> ConnectionMap::erase(int connId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(connId);
    if (it == m_entries.end()) return nullptr;
    // Moved out before the erase, which would otherwise drop the map's reference under the lock.
    std::shared_ptr<Connection> removed = std::move(it->second);
    m_entries.erase(it);
    return removed;
}

ConnectionMap::Entries ConnectionMap::takeAll() {
    // Swapping with an empty map empties m_entries without releasing a connection.
    Entries out;
    std::lock_guard<std::mutex> lock(m_mutex);
    out.swap(m_entries);
    return out;
}

size_t ConnectionMap::size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

}  // namespace brisel
