// corvBasicList: a locked intrusive doubly linked list with head and tail
// sentinels. The node is embedded in the element; the list never allocates,
// copies or frees elements. The log reader's before-image table keeps its
// least-recently-used order in one.
//
// The list is empty exactly when head.next is &tail; the first element is
// head.next, the last tail.prev. insert (and push_front, push_end), remove
// and move_to_front hold `lock` while they relink. Walking the list through
// head, tail and the nodes' links is not locked by the list: an owner that
// walks it from several threads holds a lock of its own around the walk.
// The constructor, the destructor and reset take no lock. An element is
// linked in at most one list and outlives its membership.
#pragma once

#include "CvTypes.h"
#include "Mutex.h"

struct corvBasicListNode {
    corvBasicListNode* next = nullptr;
    corvBasicListNode* prev = nullptr;
};

class corvBasicList {
public:
    corvBasicList() : count(0) { reset(); }
    // Linked elements are left as they are.
    ~corvBasicList() = default;
    corvBasicList(const corvBasicList&) = delete;
    corvBasicList& operator=(const corvBasicList&) = delete;

    // The node becomes the first element.
    void push_front(corvBasicListNode* node) {
        MutexHolder hold(lock);
        insert(node, head.next);
    }
    // The node becomes the last element.
    void push_end(corvBasicListNode* node) { insert(node, &tail); }

    // Links the node in front of `before` (an element or &tail).
    void insert(corvBasicListNode* node, corvBasicListNode* before) {
        MutexHolder hold(lock);
        node->next = before;
        node->prev = before->prev;
        before->prev->next = node;
        before->prev = node;
        ++count;
    }

    // Unlinks the node and clears its links, so that an unlinked element is
    // recognisable.
    void remove(corvBasicListNode* node) {
        MutexHolder hold(lock);
        node->prev->next = node->next;
        node->next->prev = node->prev;
        node->next = nullptr;
        node->prev = nullptr;
        --count;
    }

    // Unlinks the node and links it after the head sentinel; count unchanged.
    void move_to_front(corvBasicListNode* node) {
        MutexHolder hold(lock);
        node->prev->next = node->next;
        node->next->prev = node->prev;
        node->next = head.next;
        node->prev = &head;
        head.next->prev = node;
        head.next = node;
    }

    // Forgets every element at once without visiting it; count is left as
    // it is, for an owner that frees or reinitialises the elements itself.
    void reset() {
        head.next = &tail;
        head.prev = nullptr;
        tail.next = nullptr;
        tail.prev = &head;
    }

    corvBasicListNode head;
    corvBasicListNode tail;
    DWORD count;  // elements inserted minus elements removed; guarded by lock
    Mutex lock;
};
