/*
 * Checks an intrusive doubly linked list whose nodes sit inside elements owned by the caller. The
 * tests link elements through their embedded node, then read the list back with Walk, which
 * follows the forward links and verifies the backward links and both sentinels. Walk takes no
 * lock, so it must run when no other thread is relinking. The last two tests bring in threads,
 * first with the lock held from outside and then with four threads competing for it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "BasicList.h"

namespace {

struct Element {
    corvBasicListNode node;  // first member: a node pointer is an element pointer
    char name;
};

Element* Of(corvBasicListNode* node) { return reinterpret_cast<Element*>(node); }

// The names from first to last, after checking that the backward links
// mirror the forward ones.
std::string Walk(const corvBasicList& list) {
    std::string forward;
    // Starting at the head sentinel means the first element must point back to head, not to null.
    // In an empty list prev stays there and must equal tail.prev.
    const corvBasicListNode* prev = &list.head;
    for (corvBasicListNode* n = list.head.next; n != &list.tail; n = n->next) {
        EXPECT_EQ(n->prev, prev);
        forward += Of(n)->name;
        prev = n;
    }
    EXPECT_EQ(list.tail.prev, prev);
    EXPECT_EQ(list.head.prev, nullptr);
    EXPECT_EQ(list.tail.next, nullptr);
    return forward;
}

TEST(BasicListTest, StartsEmpty) {
    corvBasicList list;
    EXPECT_EQ(list.head.next, &list.tail);
    EXPECT_EQ(list.tail.prev, &list.head);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(Walk(list), "");
}

TEST(BasicListTest, LinksReordersAndUnlinks) {
    corvBasicList list;
    Element a{{}, 'A'}, b{{}, 'B'}, c{{}, 'C'}, d{{}, 'D'};
    list.push_front(&a.node);
    list.push_end(&b.node);
    list.push_front(&c.node);
    EXPECT_EQ(Walk(list), "CAB");
    EXPECT_EQ(list.count, 3u);

    list.move_to_front(&b.node);
    EXPECT_EQ(Walk(list), "BCA");
    list.move_to_front(&b.node);
    EXPECT_EQ(Walk(list), "BCA") << "moving the first element changes nothing";
    EXPECT_EQ(list.count, 3u);

    // C is in the middle of BCA, so B and A must be joined to each other, and the removed node
    // loses its own links.
    list.remove(&c.node);
    EXPECT_EQ(Walk(list), "BA");
    EXPECT_EQ(c.node.next, nullptr);
    EXPECT_EQ(c.node.prev, nullptr);
    EXPECT_EQ(list.count, 2u);

    // The second argument is the node that ends up behind the new one: D goes in before A, so BA
    // becomes BDA.
    list.insert(&d.node, &a.node);
    EXPECT_EQ(Walk(list), "BDA");
    list.remove(&a.node);
    list.remove(&b.node);
    EXPECT_EQ(Walk(list), "D");
    list.move_to_front(&d.node);
    EXPECT_EQ(Walk(list), "D");
    list.remove(&d.node);
    EXPECT_EQ(Walk(list), "");
    EXPECT_EQ(list.count, 0u);
}

TEST(BasicListTest, ResetForgetsElementsButKeepsCount) {
    corvBasicList list;
    Element a{{}, 'A'}, b{{}, 'B'};
    list.push_end(&a.node);
    list.push_end(&b.node);
    list.reset();
    EXPECT_EQ(Walk(list), "");
    EXPECT_EQ(list.count, 2u);
    EXPECT_EQ(a.node.next, &b.node) << "the elements are not visited";
}

TEST(BasicListTest, RelinkingWaitsForTheLock) {
    corvBasicList list;
    Element a{{}, 'A'};
    std::atomic<bool> done{false};
    // While this thread holds the lock, push_end must block in the other one. A slow thread start
    // cannot make the check after the sleep fail.
    list.lock.lock();
    std::thread other([&] {
        list.push_end(&a.node);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load()) << "push_end ran while another thread held the lock";
    list.lock.unlock();
    other.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(Walk(list), "A");
}

TEST(BasicListTest, ThreadsRelinkConcurrently) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 64;
    corvBasicList list;
    std::vector<Element> elements(kThreads * kPerThread);
    for (size_t i = 0; i < elements.size(); ++i) elements[i].name = static_cast<char>('a' + i % 26);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Threads work on separate slices, so thread 2 owns elements 128 to 191 and the list
            // itself is what they contend for.
            Element* mine = &elements[static_cast<size_t>(t) * kPerThread];
            for (int round = 0; round < 200; ++round) {
                for (int i = 0; i < kPerThread; ++i) {
                    if (i % 2) list.push_front(&mine[i].node);
                    else list.push_end(&mine[i].node);
                }
                // 7 and 64 have no common factor, so this moves each of the 64 elements once, in
                // the scattered order 0, 7, 14 and so on.
                for (int i = 0; i < kPerThread; ++i) list.move_to_front(&mine[(i * 7) % kPerThread].node);
                for (int i = 0; i < kPerThread / 2; ++i) list.remove(&mine[i].node);
                for (int i = kPerThread / 2; i < kPerThread; ++i) list.remove(&mine[i].node);
            }
            for (int i = 0; i < kPerThread; ++i) list.push_end(&mine[i].node);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(list.count, static_cast<DWORD>(elements.size()));
    EXPECT_EQ(Walk(list).size(), elements.size());
}

}  // namespace
