/*
 * Keeps a circular doubly linked list whose links live inside the caller's records. Insertions go
 * through one helper that joins a node between two neighbours; as the head is itself part of the
 * ring, inserting and unlinking need no case for an empty list or an end. A record and its node
 * are converted by pointer arithmetic alone, so the offset must be that of the member actually
 * linked. Nothing is allocated or freed here: the records stay the caller's and must outlive their
 * links.
 */
#include "roreri/basic/list.h"

#include "roreri/os/pal_log.h"
#include "roreri/os/pl_assert.h"

namespace {
void link_between(list_node* n, list_node* prev, list_node* next) {
  n->prev = prev;
  n->next = next;
  prev->next = n;
  next->prev = n;
}
}  // namespace

void list_head_init(list_node* head) { head->next = head->prev = head; }
int list_empty(const list_node* head) { return head->next == head; }
void list_insert_after(list_node*, list_node* p, list_node* n, const char*) { link_between(n, p, p->next); }
void list_insert_before(list_node*, list_node* p, list_node* n, const char*) { link_between(n, p->prev, p); }
void list_push_front(list_node* head, list_node* n, const char*) { link_between(n, head, head->next); }
void list_push_back(list_node* head, list_node* n, const char*) { link_between(n, head->prev, head); }

// Works for the only node too: both neighbours are then the head, which ends up pointing to
// itself.
void list_node_unlink(list_node* n) {
  n->prev->next = n->next;
  n->next->prev = n->prev;
}

// The self-links make a second unlink harmless, since it then writes only to n.
void list_node_del_init(list_node* n) {
  list_node_unlink(n);
  n->next = n->prev = n;
}

void list_del_from(list_node* h, list_node* n) {
  PAL_ASSERT(!list_empty(h));
  list_node_unlink(n);
}

void list_replace(list_node* old, list_node* nw) {
  // The new node's links come first because the last two lines reach the neighbours through them.
  nw->next = old->next;
  nw->prev = old->prev;
  nw->next->prev = nw;
  nw->prev->next = nw;
}

void* list_entry_of(const list_node* n, size_t offset) {
  return const_cast<char*>(reinterpret_cast<const char*>(n)) - offset;
}

list_node* list_node_of(const void* record, size_t offset) {
  return reinterpret_cast<list_node*>(const_cast<char*>(static_cast<const char*>(record)) + offset);
}

void* list_first_entry(const list_node* head, size_t offset) {
  return list_empty(head) ? nullptr : list_entry_of(head->next, offset);
}

void* list_last_entry(const list_node* head, size_t offset) {
  return list_empty(head) ? nullptr : list_entry_of(head->prev, offset);
}

void* list_pop_front(list_node* head, size_t offset) {
  if (list_empty(head)) return nullptr;
  list_node* n = head->next;
  list_node_unlink(n);
  return list_entry_of(n, offset);
}

void list_move_all_back(list_node* to, list_node* from) {
  // Without this return the head of an empty from would be spliced into to.
  if (list_empty(from)) return;
  list_node *first = from->next, *last = from->prev;
  // With X in to and A, B in from, the result is X, A, B. The old to->prev is needed twice, so it
  // is overwritten last.
  first->prev = to->prev;
  to->prev->next = first;
  last->next = to;
  to->prev = last;
  list_head_init(from);
}

void list_move_all_front(list_node* to, list_node* from) {
  if (list_empty(from)) return;
  list_node *first = from->next, *last = from->prev;
  last->next = to->next;
  to->next->prev = last;
  first->prev = to;
  to->next = first;
  list_head_init(from);
}

void* list_entry_or_null(const list_node* head, const list_node* n, size_t offset) {
  return n == head ? nullptr : list_entry_of(n, offset);
}

list_node* list_verify(list_node* h, const char* text) {
  list_node* prev = h;
  unsigned pos = 0;
  list_node* bad = nullptr;
  // Follows next and checks that prev names the node just left; pos counts from 1, and 0 stands
  // for the head.
  for (list_node* n = h->next; n != h; n = n->next) {
    pos++;
    if (n->prev != prev) {
      bad = n;
      break;
    }
    prev = n;
  }
  if (!bad && h->prev != prev) {
    bad = h;
    pos = 0;
  }
  if (!bad) return h;
  if (!text) return nullptr;
  PAL_ERR("%s: prev corrupt in node %p (%u) of %p\n", text, static_cast<void*>(bad), pos, static_cast<void*>(h));
  pl_assert_abort();
}

list_node* list_verify_node(list_node* n, const char* text) { return list_verify(n, text) ? n : nullptr; }
