// Intrusive circular doubly linked list.  A head is a list_node of its own;
// an empty list's head points to itself both ways.  Records carry a list_node
// member and are found from it by the member's offset.  No locking: the
// caller serialises.
#pragma once
#include <cstddef>

struct list_node {
  list_node* next;
  list_node* prev;
};

void list_head_init(list_node* head);
int list_empty(const list_node* head);
// The insertions take a source location text that they do not use.
void list_insert_after(list_node* head, list_node* p, list_node* n, const char* where = nullptr);
void list_insert_before(list_node* head, list_node* p, list_node* n, const char* where = nullptr);
void list_push_front(list_node* head, list_node* n, const char* where = nullptr);
void list_push_back(list_node* head, list_node* n, const char* where = nullptr);
// Joins the node's neighbours; the node keeps its stale links.
void list_node_unlink(list_node* n);
// Unlinks the node and makes it point to itself.
void list_node_del_init(list_node* n);
// Unlinks the node; on an empty list a hard assertion.
void list_del_from(list_node* head, list_node* n);
// nw takes old's place (old keeps its stale links).
void list_replace(list_node* old, list_node* nw);
// Records of the first / last node, or null for an empty list.
void* list_first_entry(const list_node* head, size_t offset);
void* list_last_entry(const list_node* head, size_t offset);
// Unlinks the first node and returns its record, or null.
void* list_pop_front(list_node* head, size_t offset);
// Moves every node of from behind (or before) those of to; from becomes empty.
void list_move_all_back(list_node* to, list_node* from);
void list_move_all_front(list_node* to, list_node* from);
void* list_entry_of(const list_node* n, size_t offset);
list_node* list_node_of(const void* record, size_t offset);
// The node's record, or null when the node is the head.
void* list_entry_or_null(const list_node* head, const list_node* n, size_t offset);
// The head when every link is consistent.  On the first broken link: null
// when text is null, else a logged line and a hard stop.
list_node* list_verify(list_node* head, const char* text);
list_node* list_verify_node(list_node* n, const char* text);
