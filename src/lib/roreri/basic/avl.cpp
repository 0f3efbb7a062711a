/*
 * Keeps keys in order in a height-balanced binary tree, inserting, replacing and deleting by
 * recursion and repairing the balance on the way back up. The recursive steps take the address of
 * the link that leads to a subtree, so a rotation or removal rewires the parent without parent
 * pointers. A flag passed upwards tells whether the subtree's height changed, and ancestors are
 * rebalanced only while it is set. Walks use no recursion: the iterator keeps its own stack of
 * ancestors still to be visited, so a change to the tree's shape invalidates a walk in progress.
 */
#include "roreri/basic/avl.h"

#include <cstring>

#include "roreri/env/os_malloc.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/pl_assert.h"

namespace {

void default_release(void*, void* value) { os_free(value); }

int sign_cmp(const pl_avl* avl, const void* a, const void* b) { return cmp_sign(avl->key_cmp(a, b)); }

// Gives up a value that the tree stops holding. The first matching flag decides, so a value copied
// into the pool goes back to the pool even when a release flag is set as well. With none of the
// three flags the value remains the caller's, and a null value never reaches a release function.
void drop_value(pl_avl* avl, void* v) {
  if (!v) return;
  if (avl->flags & PL_MAP_VAL_COPY)
    mem_pool_mgr_free(avl->hpool, v);
  else if (avl->flags & PL_MAP_VAL_RELEASE)
    os_free(v);
  else if (avl->flags & PL_AVL_VAL_RELEASE)
    avl->release(avl->release_ctx, v);
}

// Copies of a key and a value as the flags ask; false (nothing kept) when a
// copy cannot be made.
bool make_copies(pl_avl* avl, const void* key, void* value, const void** k, void** v) {
  *k = key;
  *v = value;
  if (avl->flags & PL_MAP_KEY_COPY) {
    *k = mem_pool_mgr_strdup(avl->hpool, static_cast<const char*>(key));
    if (!*k) return false;
  }
  // A null value is stored as null rather than copied.
  if ((avl->flags & PL_MAP_VAL_COPY) && value) {
    *v = mem_pool_mgr_strdup(avl->hpool, static_cast<const char*>(value));
    if (!*v) {
      if (avl->flags & PL_MAP_KEY_COPY) mem_pool_mgr_free(avl->hpool, const_cast<void*>(*k));
      return false;
    }
  }
  return true;
}

// Rebalances the subtree at *place after one side changed height; d is +1
// when the right side grew or the left one shrank, -1 for the opposite.
int avl_balance(pl_avl_node** place, int d) {
  pl_avl_node* r = *place;
  // Covers a balance of 0, which tips to d, and of -d, which evens out to 0. Insertion reads a
  // non-zero result as a higher subtree, deletion reads 0 as a lower one.
  if (r->balance != d) {
    r->balance += d;
    return r->balance;
  }
  pl_avl_node* c = d > 0 ? r->right : r->left;
  // One rotation is enough unless c leans the other way. With d = 1 and c at 1, both nodes end at
  // 0 and the subtree loses a level; with c at 0, which only a deletion can bring about, c ends at
  // -1, r at 1 and the height stays.
  if (c->balance != -d) {
    if (d > 0) {
      r->right = c->left;
      c->left = r;
    } else {
      r->left = c->right;
      c->right = r;
    }
    *place = c;
    c->balance -= d;
    r->balance = -c->balance;
    return c->balance;
  }
  // Here c leans inwards, so its inner child g rises above both. The subtrees of g are handed to r
  // and c before its links are overwritten.
  pl_avl_node* g = d > 0 ? c->left : c->right;
  if (d > 0) {
    r->right = g->left;
    c->left = g->right;
    g->right = c;
    g->left = r;
  } else {
    r->left = g->right;
    c->right = g->left;
    g->left = c;
    g->right = r;
  }
  *place = g;
  // Whoever receives the lower subtree of g ends up leaning away from it: with d = 1 and g at 1, r
  // takes the lower left subtree and gets -1, while c gets 0.
  r->balance = g->balance == d ? -d : 0;
  c->balance = g->balance == -d ? d : 0;
  g->balance = 0;
  return 0;
}

// Inserts or replaces; *grew tells whether the subtree got higher.
void mk_node(pl_avl* avl, pl_avl_node** place, const void* key, void* value, bool* grew) {
  pl_avl_node* n = *place;
  if (!n) {
    *grew = false;
    auto* node = static_cast<pl_avl_node*>(mem_slab_mgr_malloc(avl->hslab));
    PAL_CHK_ASSERT(node != NULL);
    const void* k;
    void* v;
    // The node is linked and counted only once its copies exist, so a failure leaves the tree as
    // it was.
    if (!make_copies(avl, key, value, &k, &v)) {
      mem_slab_mgr_free(avl->hslab, node);
      return;
    }
    node->key = k;
    node->value = v;
    node->left = node->right = nullptr;
    node->balance = 0;
    *place = node;
    avl->count++;
    *grew = true;
    return;
  }
  int c = sign_cmp(avl, key, n->key);
  if (c == 0) {
    // New copies first: when one fails the node keeps its key and value.
    *grew = false;
    const void* k;
    void* v;
    if (!make_copies(avl, key, value, &k, &v)) return;
    // The old key copy goes only now because the key argument may be that very text.
    if (avl->flags & PL_MAP_KEY_COPY) mem_pool_mgr_free(avl->hpool, const_cast<void*>(n->key));
    drop_value(avl, n->value);
    n->key = k;
    n->value = v;
    return;
  }
  mk_node(avl, c < 0 ? &n->left : &n->right, key, value, grew);
  // A result of 0 means the new node filled up the shorter side, so the height is unchanged and
  // the ancestors need no work.
  if (*grew) *grew = avl_balance(place, c < 0 ? -1 : 1) != 0;
}

// Takes the leftmost (side 0) or rightmost (side 1) node out of a subtree.
void take_extreme(pl_avl_node** place, int side, pl_avl_node** out, bool* shrank) {
  pl_avl_node* r = *place;
  pl_avl_node** child = side == 0 ? &r->left : &r->right;
  if (*child) {
    take_extreme(child, side, out, shrank);
    // Losing a level on one side counts like gaining one on the other, hence the sign opposite to
    // insertion.
    if (*shrank) *shrank = avl_balance(place, side == 0 ? 1 : -1) == 0;
    return;
  }
  *out = r;
  *place = side == 0 ? r->right : r->left;
  *shrank = true;
}

// Unlinks the node and gives up its key and value, but leaves freeing the node to avl_del. Each
// level compares before it descends, so key is not read again after the stored key, which may be
// the same pointer, has been freed.
void delete_node(pl_avl* avl, pl_avl_node** place, const void* key, bool* shrank, pl_avl_node** removed) {
  pl_avl_node* n = *place;
  *shrank = false;
  if (!n) return;
  int c = sign_cmp(avl, key, n->key);
  if (c != 0) {
    delete_node(avl, c < 0 ? &n->left : &n->right, key, shrank, removed);
    if (*shrank) *shrank = avl_balance(place, c < 0 ? 1 : -1) == 0;
    return;
  }
  if (avl->flags & PL_MAP_KEY_COPY) mem_pool_mgr_free(avl->hpool, const_cast<void*>(n->key));
  drop_value(avl, n->value);
  n->key = nullptr;
  n->value = nullptr;
  avl->count--;
  *removed = n;
  if (!n->left) {
    *place = n->right;
    *shrank = true;
  } else if (!n->right) {
    *place = n->left;
    *shrank = true;
  } else {
    // The replacement comes from the higher side, or from the left when both are equal, so its
    // loss cannot push the balance past 1 and no rotation is needed at this node.
    const bool from_right = n->balance > 0;
    pl_avl_node* rep = nullptr;
    bool sh = false;
    take_extreme(from_right ? &n->right : &n->left, from_right ? 0 : 1, &rep, &sh);
    // The links are read after take_extreme because it may have rewritten the one whose address it
    // was given.
    rep->left = n->left;
    rep->right = n->right;
    rep->balance = n->balance;
    *place = rep;
    if (sh) {
      // A balance of 1 with a shorter right side gives 0, so the subtree is a level lower; a
      // balance of 0 with a shorter left side gives 1 and the height stays.
      rep->balance += from_right ? -1 : 1;
      *shrank = rep->balance == 0;
    }
  }
}

void free_nodes(pl_avl* avl, pl_avl_node* n) {
  if (!n) return;
  free_nodes(avl, n->left);
  free_nodes(avl, n->right);
  mem_slab_mgr_free(avl->hslab, n);
}

// Recomputes heights from the bottom instead of relying on the stored balances. It only ever
// clears ok, so the caller has to start it as true.
int check_height(const pl_avl_node* n, bool* ok) {
  if (!n) return 0;
  int l = check_height(n->left, ok), r = check_height(n->right, ok);
  if (n->balance != r - l || n->balance < -1 || n->balance > 1) *ok = false;
  return 1 + (l > r ? l : r);
}

uint64_t count_nodes(const pl_avl_node* n) { return n ? 1 + count_nodes(n->left) + count_nodes(n->right) : 0; }

void copy_out(pl_avl_iter* it) {
  it->key = it->node ? it->node->key : nullptr;
  it->value = it->node ? it->node->value : nullptr;
}

pl_avl_node* near_of(const pl_avl_iter* it, const pl_avl_node* n) { return it->dir == 0 ? n->left : n->right; }
pl_avl_node* far_of(const pl_avl_iter* it, const pl_avl_node* n) { return it->dir == 0 ? n->right : n->left; }

// Goes down the near side from n, pushing every node left behind.
pl_avl_node* descend(pl_avl_iter* it, pl_avl_node* n) {
  while (pl_avl_node* near = near_of(it, n)) {
    // A balanced tree deep enough to fill 100 entries would need more nodes than a 64-bit count
    // can hold.
    if (it->depth < PL_AVL_STACK) it->stack[it->depth++] = n;
    n = near;
  }
  return n;
}

}  // namespace

pl_avl* avl_new(const pl_map_opt* opt) {
  pl_map_opt none{};
  if (!opt) opt = &none;
  auto* avl = static_cast<pl_avl*>(os_malloc0(sizeof(pl_avl)));
  PAL_CHK_ASSERT(avl != NULL, nullptr);
  avl->flags = opt->flags;
  avl->release = opt->release ? opt->release : default_release;
  avl->release_ctx = opt->release_ctx;
  // The tree's flags double as the comparator mode: without a key_cmp, bits 0x1 and 0x2 select
  // strcmp and anything else orders by address.
  avl->key_cmp = cmp_key_get_proc(static_cast<int>(opt->flags), opt->key_cmp);
  avl->hslab = mem_slab_mgr_init(opt->slab_type, 0, sizeof(pl_avl_node));
  if (!avl->hslab) {
    PAL_ERR("expr[%s]: chk_assert failed\n", "avl->hslab != NULL");
    pl_dump_stack();
    os_free(avl);
    return nullptr;
  }
  avl->hpool = mem_pool_mgr_init(opt->pool_type, 0);
  if (!avl->hpool) {
    PAL_ERR("expr[%s]: chk_assert failed\n", "avl->hpool != NULL");
    pl_dump_stack();
    mem_slab_mgr_exit(avl->hslab);
    os_free(avl);
    return nullptr;
  }
  return avl;
}

void avl_free(pl_avl* avl) {
  if (!avl) return;
  pl_avl_iter it;
  // Values go first, while the nodes leading to them are intact. Copied keys need no visit, as
  // they leave with the pool.
  for (avl_iter_first(&it, avl, 0); it.node; avl_iter_next(&it)) drop_value(avl, it.node->value);
  free_nodes(avl, avl->root);
  mem_slab_mgr_exit(avl->hslab);
  mem_pool_mgr_exit(avl->hpool);
  os_free(avl);
}

int avl_set(pl_avl* avl, const void* key, void* value) {
  const uint64_t before = avl->count;
  bool grew = false;
  mk_node(avl, &avl->root, key, value, &grew);
  return avl->count != before ? 1 : 0;
}

int avl_del(pl_avl* avl, const void* key) {
  bool shrank = false;
  pl_avl_node* removed = nullptr;
  delete_node(avl, &avl->root, key, &shrank, &removed);
  if (!removed) return 0;
  mem_slab_mgr_free(avl->hslab, removed);
  return 1;
}

pl_avl_node* avl_find(pl_avl* avl, pl_avl_node* root, const void* key) {
  pl_avl_node* n = root;
  while (n) {
    int c = sign_cmp(avl, key, n->key);
    if (c == 0) return n;
    n = c < 0 ? n->left : n->right;
  }
  return nullptr;
}

pl_avl_node* avl_find_key(pl_avl* avl, const void* key) { return avl_find(avl, avl->root, key); }

void* avl_find_value(pl_avl* avl, const void* key) {
  pl_avl_node* n = avl_find_key(avl, key);
  return n ? n->value : nullptr;
}

uint64_t avl_count(const pl_avl* avl) { return avl->count; }

void avl_iter_first(pl_avl_iter* iter, pl_avl* avl, int dir) {
  memset(iter, 0, sizeof *iter);
  iter->dir = dir ? 1 : 0;
  iter->node = avl->root ? descend(iter, avl->root) : nullptr;
  copy_out(iter);
}

// The far subtree comes next, then the nearest stacked ancestor. For root 2 with children 1 and 3,
// an ascending walk starts at 1 with 2 stacked, pops 2, descends to 3 and ends on an empty stack.
void avl_iter_next(pl_avl_iter* iter) {
  pl_avl_node* n = iter->node;
  if (!n) return;
  if (pl_avl_node* far = far_of(iter, n))
    iter->node = descend(iter, far);
  else
    iter->node = iter->depth > 0 ? iter->stack[--iter->depth] : nullptr;
  copy_out(iter);
}

int avl_check(pl_avl* avl) {
  bool ok = true;
  check_height(avl->root, &ok);
  if (!ok) return 0;
  pl_avl_iter it;
  const void* prev = nullptr;
  bool first = true;
  for (avl_iter_first(&it, avl, 0); it.node; avl_iter_next(&it)) {
    // Equal neighbours fail as well, since a key may occur only once.
    if (!first && sign_cmp(avl, prev, it.node->key) >= 0) return 0;
    prev = it.node->key;
    first = false;
  }
  return count_nodes(avl->root) == avl->count ? 1 : 0;
}
