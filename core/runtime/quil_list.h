// Intrusive circular doubly-linked list. Nodes live inside the structures they link; the
// list owns neither nodes nor data. An empty list's head points to itself both ways.
//
// Nothing is checked: a node must not be linked twice, and only a linked node may be
// removed. Users lock around their lists.
#pragma once

struct quil_list_node {
    quil_list_node* next;
    quil_list_node* prev;
    void* data;
};

// The head is a node whose data is never used.
typedef quil_list_node quil_list_head;

inline int quil_list_init(quil_list_head* head) {
    head->next = head;
    head->prev = head;
    head->data = nullptr;
    return 0;
}

inline bool quil_list_is_empty(const quil_list_head* head) {
    return head->next == head;
}

inline bool quil_list_is_linked(const quil_list_node* node) {
    return node->next != nullptr;
}

inline quil_list_node* quil_list_get_first(quil_list_head* head) {
    return quil_list_is_empty(head) ? nullptr : head->next;
}

inline quil_list_node* quil_list_get_last(quil_list_head* head) {
    return quil_list_is_empty(head) ? nullptr : head->prev;
}

inline void* quil_list_get_first_data(quil_list_head* head) {
    quil_list_node* node = quil_list_get_first(head);
    return node ? node->data : nullptr;
}

inline void* quil_list_get_last_data(quil_list_head* head) {
    quil_list_node* node = quil_list_get_last(head);
    return node ? node->data : nullptr;
}

inline quil_list_node* quil_list_get_next(quil_list_head* head, quil_list_node* node) {
    if (quil_list_is_empty(head) || node->next == head) return nullptr;
    return node->next;
}

inline quil_list_node* quil_list_get_prev(quil_list_head* head, quil_list_node* node) {
    if (quil_list_is_empty(head) || node->prev == head) return nullptr;
    return node->prev;
}

inline void* quil_list_get_next_data(quil_list_head* head, quil_list_node* node) {
    quil_list_node* next = quil_list_get_next(head, node);
    return next ? next->data : nullptr;
}

inline void* quil_list_get_prev_data(quil_list_head* head, quil_list_node* node) {
    quil_list_node* prev = quil_list_get_prev(head, node);
    return prev ? prev->data : nullptr;
}

// Links `node` between two adjacent nodes.
inline void quil_list_link_between(quil_list_node* prev, quil_list_node* next, quil_list_node* node,
                                   void* data) {
    node->data = data;
    node->prev = prev;
    node->next = next;
    prev->next = node;
    next->prev = node;
}

inline int quil_list_put_head(quil_list_head* head, quil_list_node* node, void* data) {
    quil_list_link_between(head, head->next, node, data);
    return 0;
}

inline int quil_list_put_tail(quil_list_head* head, quil_list_node* node, void* data) {
    quil_list_link_between(head->prev, head, node, data);
    return 0;
}

inline int quil_list_insert_after(quil_list_node* existing, quil_list_node* node, void* data) {
    quil_list_link_between(existing, existing->next, node, data);
    return 0;
}

inline int quil_list_insert_before(quil_list_node* existing, quil_list_node* node, void* data) {
    quil_list_link_between(existing->prev, existing, node, data);
    return 0;
}

inline int quil_list_remove(quil_list_node* node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->next = nullptr;
    node->prev = nullptr;
    return 0;
}
