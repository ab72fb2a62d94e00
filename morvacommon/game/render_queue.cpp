#include "morvacommon/game/render_queue.h"

#include <utility>

RenderQueue::Pushed RenderQueue::push(frame_info_t* info, bool picture) {
    Pushed out;
    if (info == nullptr) return out;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (picture) {
        // The renderer holds the new picture only: the older ones waiting
        // are gone from it.
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            if (it->picture) {
                out.dropped.push_back(it->info);
                it = m_entries.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (m_entries.size() >= kMaxRecords) {
        out.dropped.push_back(m_entries.front().info);
        m_entries.pop_front();
    }
    m_entries.push_back(Entry{info, picture});
    out.post = !m_callPending;
    m_callPending = true;
    return out;
}

std::vector<frame_info_t*> RenderQueue::takeAll() {
    std::vector<frame_info_t*> out;
    std::lock_guard<std::mutex> lock(m_mutex);
    out.reserve(m_entries.size());
    for (const Entry& e : m_entries) out.push_back(e.info);
    m_entries.clear();
    m_callPending = false;
    return out;
}

size_t RenderQueue::size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}
