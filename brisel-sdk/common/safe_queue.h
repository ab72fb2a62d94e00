#pragma once

// The one FIFO queue design of the system.
//
// SQueue::SafeQueue<T> is a ring of singly linked nodes for exactly one
// producer thread and one consumer thread at a time; push and pop take no
// lock. The producer owns the tail and the nodes from the tail on (and is the
// only side that inserts nodes), the consumer owns the head and the nodes
// before the tail. The ring starts with 50 nodes, grows by 50 whenever the
// producer would otherwise fill it, and never shrinks, so steady pushing and
// popping allocate nothing. Several producers or consumers must be serialised
// by the owner.
//
// SQueue::BlockingSafeQueue<T> adds waiting: pop waits for an element, popFor
// waits at most a given time, and halt wakes every waiter for good until
// reset. Its mutex serves only waiting, halting and resetting; a push into
// a queue nobody waits on takes no lock.
//
// T is a std::shared_ptr, a raw pointer or a plain value. A popped element is
// moved out of its node, so the queue holds no reference to it afterwards.
// A queue of owned raw pointers never deletes its elements.
//
// brisel::SafeQueue<T> is the transport's name for SQueue::SafeQueue<T> (the
// same type, the same slots).
//
// A public piece of the transport: the client core's video path, debug
// writers and QoS monitor use the same queue, through the header-only
// target brisel_queue. With checks.h, which it builds on, it is the only
// transport header that the layers above netrelay include; the layer check
// (tests/layers) refuses any other.

#include "brisel-sdk/common/checks.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace SQueue {

template <typename T>
class SafeQueue {
public:
    // Nodes made at construction and added each time the ring fills.
    static constexpr int kGrowStep = 50;

    SafeQueue() {
        Node* last = nullptr;
        Node* first = makeChain(kGrowStep, &last);
        last->next.store(first, std::memory_order_relaxed);
        m_head.store(first, std::memory_order_relaxed);
        m_tail.store(first, std::memory_order_relaxed);
        m_nodeCount.store(kGrowStep, std::memory_order_relaxed);
    }

    SafeQueue(const SafeQueue&) = delete;
    SafeQueue& operator=(const SafeQueue&) = delete;

    // Releases every node and the element it holds. No thread may use the
    // queue any more.
    virtual ~SafeQueue() {
        Node* start = m_head.load(std::memory_order_acquire);
        Node* n = start->next.load(std::memory_order_acquire);
        while (n != start) {
            Node* next = n->next.load(std::memory_order_relaxed);
            delete n;
            n = next;
        }
        delete start;
    }

    // Consumer side: a copy of the element at the head, or the empty value.
    virtual T front() {
        Node* h = m_head.load(std::memory_order_relaxed);
        if (h == m_tail.load(std::memory_order_acquire)) return emptyValue();
        return h->value;
    }

    // Consumer side: takes the element at the head; the empty value when the
    // queue is empty.
    virtual T pop() { return popOne(); }

    // Producer side: appends at the tail, growing the ring when one free node
    // is left.
    virtual void push(T value) { pushOne(std::move(value)); }

    // A process-wide default-constructed T (null, empty shared_ptr, zero),
    // made once on first use.
    virtual const T& emptyValue() {
        static const T kEmpty{};
        return kEmpty;
    }

    // Consumer side: pops until empty. Owned raw pointers are not freed.
    virtual void clear() {
        while (!empty()) popOne();
    }

    virtual int size() { return m_size.load(std::memory_order_acquire); }

    virtual bool empty() {
        return m_head.load(std::memory_order_acquire) == m_tail.load(std::memory_order_acquire);
    }

    // Nodes in the ring (grows in steps of kGrowStep). Written only by the
    // producer.
    int nodeCount() const { return m_nodeCount.load(std::memory_order_relaxed); }

protected:
    T popOne() {
        Node* h = m_head.load(std::memory_order_relaxed);
        if (h == m_tail.load(std::memory_order_acquire)) return emptyValue();
        T out = std::move(h->value);
        h->value = T{};
        m_head.store(h->next.load(std::memory_order_acquire), std::memory_order_release);
        const int before = m_size.fetch_sub(1, std::memory_order_acq_rel);
        // The consumer only pops what the producer counted in before it
        // published the tail.
        BRISEL_DCHECK(before > 0);
        return out;
    }

    void pushOne(T value) {
        Node* t = m_tail.load(std::memory_order_relaxed);
        Node* n = t->next.load(std::memory_order_relaxed);
        if (n == m_head.load(std::memory_order_acquire)) {
            // One free node left: splice a new chain in between tail and the
            // head so the ring never becomes full.
            Node* last = nullptr;
            Node* first = makeChain(kGrowStep, &last);
            last->next.store(n, std::memory_order_relaxed);
            t->next.store(first, std::memory_order_release);
            m_nodeCount.fetch_add(kGrowStep, std::memory_order_relaxed);
            n = first;
        }
        t->value = std::move(value);
        // Counted before it is published, so the consumer never sees an
        // element the count does not hold yet (size may briefly exceed what
        // pop can take, never the other way round).
        const int before = m_size.fetch_add(1, std::memory_order_acq_rel);
        // One node always stays free, so at most nodeCount - 1 elements sit
        // in the ring; the count may hold one more while a pop has moved the
        // head but not yet counted itself out.
        BRISEL_DCHECK(before < m_nodeCount.load(std::memory_order_relaxed));
        m_tail.store(n, std::memory_order_release);
    }

private:
    struct Node {
        T value{};
        std::atomic<Node*> next{nullptr};
    };

    // A chain of count nodes; the caller links its end (*lastOut).
    static Node* makeChain(int count, Node** lastOut) {
        Node* first = new Node;
        Node* last = first;
        for (int i = 1; i < count; ++i) {
            Node* n = new Node;
            last->next.store(n, std::memory_order_relaxed);
            last = n;
        }
        *lastOut = last;
        return first;
    }

    std::atomic<Node*> m_head{nullptr};
    std::atomic<Node*> m_tail{nullptr};
    std::atomic<int> m_nodeCount{0};
    std::atomic<int> m_size{0};
};

template <typename T>
class BlockingSafeQueue : public SafeQueue<T> {
public:
    BlockingSafeQueue() = default;
    ~BlockingSafeQueue() override = default;

    // Waits while the queue is empty and not halted, then pops; the empty
    // value when halt woke it.
    T pop() override {
        if (this->empty()) {
            std::unique_lock<std::mutex> lock(m_mutex);
            announceWaiter();
            m_cond.wait(lock, [this] { return !this->empty() || m_halted.load(std::memory_order_acquire); });
            m_waiters.fetch_sub(1, std::memory_order_relaxed);
        }
        return this->popOne();
    }

    // Dropped once halted; otherwise appends and wakes all waiters. A
    // consumer announces itself under the mutex before its last emptiness
    // test, and the producer looks for one after its push (both behind a
    // full fence), so either the consumer sees the element or the producer
    // sees the consumer and notifies under the mutex, after the consumer has
    // begun waiting. With nobody waiting, a push takes no lock.
    void push(T value) override {
        if (m_halted.load(std::memory_order_acquire)) return;
        this->pushOne(std::move(value));
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (m_waiters.load(std::memory_order_relaxed) > 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_cond.notify_all();
        }
    }

    // When empty, not halted and timeoutMs > 0, waits at most timeoutMs
    // milliseconds (one deadline, taken now) for an element or halt; then
    // pops (the empty value when still empty).
    virtual T popFor(int timeoutMs) {
        if (timeoutMs > 0 && this->empty()) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            std::unique_lock<std::mutex> lock(m_mutex);
            announceWaiter();
            m_cond.wait_until(lock, deadline,
                              [this] { return !this->empty() || m_halted.load(std::memory_order_acquire); });
            m_waiters.fetch_sub(1, std::memory_order_relaxed);
        }
        return this->popOne();
    }

    // Never waits: false when empty (out untouched), else pops into out.
    virtual bool tryPop(T& out) {
        if (this->empty()) return false;
        out = this->popOne();
        return true;
    }

    // Wakes all waiters; from now on pop and popFor return at once and push
    // is ignored, until reset.
    virtual void halt() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_halted.store(true, std::memory_order_release);
        m_cond.notify_all();
    }

    // Empties the queue and returns it to running.
    virtual void reset() {
        std::lock_guard<std::mutex> lock(m_mutex);
        while (!this->empty()) this->popOne();
        m_halted.store(false, std::memory_order_release);
    }

private:
    // Called under the mutex before the emptiness test that precedes a wait.
    void announceWaiter() {
        m_waiters.fetch_add(1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::atomic<bool> m_halted{false};
    std::atomic<int> m_waiters{0};  // consumers inside pop or popFor's wait
};

}  // namespace SQueue

namespace brisel {

template <typename T>
using SafeQueue = SQueue::SafeQueue<T>;

}  // namespace brisel
