// _KETextureAtlas: the render view's quadtree of texture-atlas nodes. Nodes come
// from one process-wide pool named after the node type; releasing the tree hands
// every node back to it. Used by the render view (kmRendVScene.h) at destruction.
#pragma once

#include "km_t/TCont.h"

namespace KERendVolume {

class _KETextureAtlas
{
public:
  struct _Node
  {
    _Node* child[4] = {nullptr, nullptr, nullptr, nullptr};

    // The pool, made on first use; null once it has been shut down at exit.
    static TContOf<_Node>* Pool() { return TContOf<_Node>::Get(); }
    // A fresh node with no children; null when the pool is gone.
    static _Node* New();
    // Every child's subtree back to the pool, child pointers cleared.
    void ReleaseChildren();
  };

  _KETextureAtlas() = default;
  _KETextureAtlas(const _KETextureAtlas&) = delete;
  _KETextureAtlas& operator=(const _KETextureAtlas&) = delete;
  ~_KETextureAtlas() { Release(); }

  // The whole tree back to the pool; the root becomes null.
  void Release();

  _Node* root = nullptr;
};

} // namespace KERendVolume
