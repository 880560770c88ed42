#include "kmRendTextureAtlas.h"

namespace KERendVolume {

namespace {

// After the pool's shutdown at exit the node is left alone: its storage went with the pool.
void ReturnToPool(_KETextureAtlas::_Node* node)
{
  if (TContOf<_KETextureAtlas::_Node>* pool = _KETextureAtlas::_Node::Pool()) pool->Free(node);
}

} // namespace

_KETextureAtlas::_Node* _KETextureAtlas::_Node::New()
{
  TContOf<_Node>* pool = Pool();
  _Node* node = pool ? pool->Alloc() : nullptr;
  if (node)
    for (_Node*& c : node->child) c = nullptr;
  return node;
}

void _KETextureAtlas::_Node::ReleaseChildren()
{
  for (_Node*& c : child) {
    if (!c) continue;
    c->ReleaseChildren();
    ReturnToPool(c);
    c = nullptr;
  }
}

void _KETextureAtlas::Release()
{
  if (!root) return;
  root->ReleaseChildren();
  ReturnToPool(root);
  root = nullptr;
}

} // namespace KERendVolume
