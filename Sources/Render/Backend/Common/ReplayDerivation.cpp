// Passes and resource states of a sealed frame, derived from its operation list before the
// frame is offered to the mailbox.
#include "Render/Backend/Common/ReplayCore.h"

#include "Render/Backend/Common/BackendBase.h"

#include <cstring>

namespace ke::render {

namespace {

// These repeat the RTAttachmentFlags values as 32-bit constants for the mask tests below. Colour c
// is kColour0Bit shifted left by c.
constexpr uint32_t kDepthBit = 2;
constexpr uint32_t kDepthStencilBit = 4;
constexpr uint32_t kColour0Bit = 8;
// A UI window draws colour only (blended, no depth test): its pass writes colour 0.
constexpr uint32_t kUiWindowMask = kColour0Bit;

void SetClear(DerivedAttachment& a, const std::array<uint8_t, 16>& value)
{
  a.clear = 1;
  // Copied as raw bytes, since a value's meaning depends on the attachment's format. The
  // destination's size sets the count, so it must not exceed the 16 source bytes.
  std::memcpy(a.clearValue.data(), value.data(), sizeof(a.clearValue));
}

// The clear's values go to its pass's attachment records, one value per set mask bit.
void ApplyClear(DerivedPass& pass, const RecordedOperation& op)
{
  switch (op.kind) {
  case RecordedOperationKind::TargetClear: {
    uint32_t value = 0;
    // Walks the set bits from the lowest up, and the n-th set bit takes the n-th value. Mask 12
    // holds bits 4 and 8: value 0 goes to depth and stencil, value 1 to colour 0. A bit with no
    // attachment here still uses up its value, which keeps the later ones aligned.
    for (uint64_t bits = op.attachmentMask; bits != 0 && value < kMaxClearValues; bits &= bits - 1, ++value) {
      const uint64_t bit = bits & (~bits + 1);
      const auto& v = op.clearValues[value];
      if (bit == kDepthBit) {
        SetClear(pass.attachments[kDerivedDepth], v);
      } else if (bit == kDepthStencilBit) {
        SetClear(pass.attachments[kDerivedDepth], v);
        SetClear(pass.attachments[kDerivedStencil], v);
      } else {
        for (uint32_t c = 0; c < 4; ++c)
          if (bit == (uint64_t(kColour0Bit) << c)) SetClear(pass.attachments[c], v);
      }
    }
    break;
  }
  case RecordedOperationKind::ColourClear: SetClear(pass.attachments[0], op.clearValues[0]); break;
  case RecordedOperationKind::DepthClear: SetClear(pass.attachments[kDerivedDepth], op.clearValues[0]); break;
  default: break;
  }
}

// Tracks whether the last pass in out.passes still accepts operations. Open() is meaningful only
// while open is true, and the reference it returns does not survive a Begin(), which may
// reallocate the vector.
struct PassWalk
{
  DerivedPasses& out;
  bool open = false;

  DerivedPass& Open() { return out.passes.back(); }
  void Close(uint32_t index)
  {
    if (!open) return;
    DerivedPass& p = Open();
    // The count is the distance to the closing operation, which is not included: a pass opened at
    // 2 and closed at 5 holds operations 2, 3 and 4.
    p.operationCount = index - p.firstOperation;
    // Counts the passes that only clear.
    if (p.drawCount == 0) ++out.counters[1];
    open = false;
  }
  void Begin(uint32_t index, FrameAssetRef target, uint32_t mask)
  {
    Close(index);
    OpenDerivedPass(out.passes, index, target, mask);
    open = true;
  }
};

} // namespace

void OpenDerivedPass(std::vector<DerivedPass>& passes, uint32_t firstOperation, FrameAssetRef target,
                     uint32_t attachmentMask)
{
  // Growing the vector can move the earlier passes, so callers must fetch their references again
  // afterwards.
  DerivedPass& p = passes.emplace_back();
  p.target = target;
  p.attachmentMask = attachmentMask;
  p.firstOperation = firstOperation;
}

// Walks the operations once, keeping at most one pass open. operationPass maps each operation to
// its pass, or stays kNoDerivedPass for one outside any pass. After a bad table index the walk
// closes the open pass and goes on, so the rest of the output is still usable when the result is
// false.
bool DeriveFramePasses(const FrameRecording& frame, DerivedPasses& out)
{
  const size_t count = frame.mOperations.size();
  out.passes.clear();
  out.operationPass.assign(count, kNoDerivedPass);
  out.passLoad.assign(count, 0);
  out.counters[0] = out.counters[1] = 0;
  bool result = true;
  PassWalk walk{out};
  bool previousFullscreen = false;
  for (uint32_t i = 0; i < count; ++i) {
    const RecordedOperation& op = frame.mOperations[i];
    // The flag is cleared for each operation and set again only by a fullscreen pass, so just the
    // marker case has to carry the old value forward.
    const bool wasFullscreen = previousFullscreen;
    previousFullscreen = false;
    switch (op.kind) {
    case RecordedOperationKind::DebugRegionBegin:
    case RecordedOperationKind::DebugRegionEnd:
    case RecordedOperationKind::DebugMarker:
      if (walk.open) out.operationPass[i] = uint32_t(out.passes.size() - 1);
      previousFullscreen = wasFullscreen; // markers do not separate two fullscreen passes
      break;
    case RecordedOperationKind::TargetClear:
    case RecordedOperationKind::ColourClear:
    case RecordedOperationKind::DepthClear: {
      // Loads happen at the start of a pass, so a clear can join only a pass on its own target
      // that has not drawn yet. Clear, draw, clear, draw on one target gives two passes of two
      // operations each; folding the second clear into the first pass would clear before the first
      // draw. The new pass gets mask 0, filled in by its first draw.
      if (!walk.open || walk.Open().target != op.secondAsset || walk.Open().drawCount != 0)
        walk.Begin(i, op.secondAsset, 0);
      // Fetched after the possible Begin(), which may have moved the passes.
      DerivedPass& p = walk.Open();
      ApplyClear(p, op);
      ++p.loadCount;
      ++out.counters[0];
      out.passLoad[i] = 1;
      out.operationPass[i] = uint32_t(out.passes.size() - 1);
      break;
    }
    case RecordedOperationKind::Draw:
    case RecordedOperationKind::FullscreenPass:
    case RecordedOperationKind::UiWindow: {
      FrameAssetRef target;
      uint32_t mask = 0;
      bool clearOutput = false;
      const bool fullscreen = op.kind == RecordedOperationKind::FullscreenPass;
      if (op.kind == RecordedOperationKind::Draw) {
        // Both bounds matter: mDraws can hold more records than the frame uses, and only the first
        // mDrawsInUse belong to it.
        if (op.tableIndex >= frame.mDrawsInUse || op.tableIndex >= frame.mDraws.size()) {
          result = false;
          walk.Close(i);
          continue;
        }
        const RecordedDraw& d = frame.mDraws[op.tableIndex];
        target = d.target;
        mask = uint32_t(d.attachmentMask);
      } else if (fullscreen) {
        if (op.tableIndex >= frame.mFullscreenPasses.size() || op.tableIndex >= frame.mPreparedFullscreenPasses.size()) {
          result = false;
          walk.Close(i);
          continue;
        }
        const RecordedFullscreenPass& fp = frame.mFullscreenPasses[op.tableIndex];
        target = frame.mPreparedFullscreenPasses[op.tableIndex].outputTarget;
        mask = uint32_t(fp.attachmentMask);
        clearOutput = (fp.flags & kFullscreenClearOutput) != 0;
      } else {
        if (op.tableIndex >= frame.mUiWindows.size()) {
          result = false;
          walk.Close(i);
          continue;
        }
        target = FrameAssetRef::FromU64(frame.mUiWindows[op.tableIndex].target);
        mask = kUiWindowMask;
      }
      // A fullscreen pass shares its pass only with clears before it. It opens a new one if
      // anything has drawn, and whatever draws after it opens another, even on the same target.
      // Plain draws and UI windows on one target do share.
      if (!walk.open || walk.Open().target != target || wasFullscreen || (fullscreen && walk.Open().drawCount != 0))
        walk.Begin(i, target, mask);
      DerivedPass& p = walk.Open();
      // Only a pass opened by a clear still has mask 0 here; a mask that is already set is kept.
      if (p.attachmentMask == 0) p.attachmentMask = mask;
      // The flag clears colour 0 to zero and replaces the value of any clear recorded earlier in
      // the same pass.
      if (clearOutput) {
        p.attachments[0].clear = 1;
        p.attachments[0].clearValue = {};
      }
      ++p.drawCount;
      out.operationPass[i] = uint32_t(out.passes.size() - 1);
      previousFullscreen = fullscreen;
      break;
    }
    // Work that cannot run inside a render pass, such as a blit or a texture write, ends the open
    // one. Draw, texture write, draw on one target therefore gives two passes, with the write in
    // neither.
    default: walk.Close(i); break;
    }
  }
  walk.Close(uint32_t(count));
  return result;
}

// ---------------------------------------------------------------------------------------
// Resource states

namespace {

constexpr uint8_t kDepthSubResource = 0x10;
constexpr uint32_t kNoUse = 0xFFFFFFFFu;

// Collects the uses in operation order. descriptions and attachmentUses run parallel to
// passes.passes and are filled when the walk reaches a pass's first operation.
struct StateWalk
{
  const FrameRecording& frame;
  DerivedPasses& passes;
  ResourceStateCallbacks& callbacks;
  DerivedResourceStates& out;
  std::vector<TargetStateDescription> descriptions;
  std::vector<std::array<uint32_t, 5>> attachmentUses; // per pass: the use index of colour 0-3 and depth

  void Use(uint64_t identity, ResourceUseKind kind, uint32_t operation, bool wholeWrite)
  {
    // Dropping identity 0 here lets callers pass empty attachments and unresolved textures
    // unchecked, and keeps 0 free as the empty mark of the lookup table further down.
    if (identity != 0) out.uses.push_back({identity, kind, operation, uint8_t(wholeWrite ? 1 : 0)});
  }
  bool Describe(FrameAssetRef target, TargetStateDescription& d)
  {
    // Reset first, because the same record is reused for several targets and the sub-resource bits
    // are only ever added.
    d = {};
    const bool ok = callbacks.DescribeTarget(target, d);
    d.described = ok ? 1 : 0;
    return ok;
  }
  // A rectangle that starts at or before the origin and reaches the target's far corner.
  static bool Covers(const std::array<int32_t, 4>& rect, const TargetStateDescription& d)
  {
    // The rectangle is x, y, width, height, summed in 64 bits so that large values cannot
    // overflow. For a 1920 wide target, x 0 and width 1920 covers; x -10 and width 1920 ends at
    // 1910 and does not.
    return rect[0] <= 0 && rect[1] <= 0 && int64_t(rect[0]) + rect[2] >= int64_t(d.width) &&
           int64_t(rect[1]) + rect[3] >= int64_t(d.height);
  }
  // The attachments of a blit or copy selected by the mask.
  void TransferUses(const TargetStateDescription& d, uint64_t mask, ResourceUseKind kind, uint32_t operation,
                    bool covers)
  {
    // Writing one level or layer leaves the rest of the texture intact, so a sub-resource
    // attachment is never a whole write, even when the rectangle covers the target.
    for (uint32_t c = 0; c < 4; ++c)
      if (mask & (uint64_t(kColour0Bit) << c))
        Use(d.colour[c], kind, operation, covers && !(d.subResourceMask & (1u << c)));
    if (mask & (kDepthBit | kDepthStencilBit)) Use(d.depth, kind, operation, covers && !(d.subResourceMask & kDepthSubResource));
  }
  void PassStart(uint32_t passIndex, uint32_t operation)
  {
    DerivedPass& pass = passes.passes[passIndex];
    TargetStateDescription& d = descriptions[passIndex];
    // Describe() resets the whole record, so the scratch flag is held across the call.
    const uint8_t scratch = d.scratchOutput;
    std::array<uint32_t, 5>& at = attachmentUses[passIndex];
    at.fill(kNoUse);
    if (Describe(pass.target, d)) {
      for (uint32_t c = 0; c < 4; ++c) {
        // The index the next Use() will fill. It is noted only for a non-zero identity, because
        // Use() adds nothing for 0 and the index would then point at another resource's use.
        if (d.colour[c]) at[c] = uint32_t(out.uses.size());
        Use(d.colour[c], ResourceUseKind::ColourAttachment, operation,
            pass.attachments[c].clear && !(d.subResourceMask & (1u << c)));
      }
      // A combined format counts as overwritten only when both parts are cleared. Clearing depth
      // alone keeps the old stencil, so the earlier contents still matter.
      const bool depthCleared =
          pass.attachments[kDerivedDepth].clear && (!d.depthHasStencil || pass.attachments[kDerivedStencil].clear);
      if (d.depth) at[4] = uint32_t(out.uses.size());
      Use(d.depth, ResourceUseKind::DepthAttachment, operation, depthCleared && !(d.subResourceMask & kDepthSubResource));
    }
    d.scratchOutput = scratch;
    // Marks the end of this pass's own attachment uses; the discard search below looks only at
    // uses from here on.
    d.firstUse = out.uses.size();
  }
  bool Fullscreen(const RecordedOperation& op, uint32_t i)
  {
    if (op.tableIndex >= frame.mFullscreenPasses.size() || op.tableIndex >= frame.mPreparedFullscreenPasses.size())
      return false;
    const RecordedFullscreenPass& fp = frame.mFullscreenPasses[op.tableIndex];
    const PreparedFullscreenPass& prepared = frame.mPreparedFullscreenPasses[op.tableIndex];
    const uint32_t passIndex = passes.operationPass[i];
    // The output goes to a scratch target instead of the source target. The discard search reads
    // this mark on the pass.
    if (fp.outputKind != kFullscreenOutputSource && passIndex < descriptions.size())
      descriptions[passIndex].scratchOutput = 1;
    TargetStateDescription source;
    const bool sourceDescribed = Describe(fp.outputTarget, source);
    // The inputs are packed from slot 0, so the first kind of 0 ends the list.
    for (uint32_t slot = 0; slot < 4 && fp.inputKinds[slot] != 0; ++slot) {
      const uint8_t kind = fp.inputKinds[slot];
      uint64_t identity = 0;
      // Kinds 8 and 9 name the pass's two own textures, 4 to 7 take colour 0 of the prepared input
      // target, and 1, 2 and 3 take colour 0, colour 1 and depth of the source target. An input
      // that cannot be resolved keeps identity 0 and leaves no use.
      if (kind == 8) identity = callbacks.TextureIdentity(fp.texture1);
      else if (kind == 9) identity = callbacks.TextureIdentity(fp.texture2);
      else if (kind >= 4 && kind <= 7) {
        TargetStateDescription input;
        if (Describe(prepared.inputTargets[slot], input)) identity = input.colour[0];
      } else if (sourceDescribed) {
        identity = kind == 1 ? source.colour[0] : kind == 2 ? source.colour[1] : kind == 3 ? source.depth : 0;
      }
      Use(identity, ResourceUseKind::Sampled, i, false);
    }
    // Copying back reads the scratch output and then overwrites the source's colour 0, so the two
    // uses are recorded in that order, after the sampled inputs.
    if ((fp.flags & kFullscreenCopyBack) && sourceDescribed) {
      TargetStateDescription output;
      if (Describe(prepared.outputTarget, output)) Use(output.colour[0], ResourceUseKind::TransferSource, i, false);
      Use(source.colour[0], ResourceUseKind::TransferDestination, i, !(source.subResourceMask & 1));
    }
    return true;
  }
};

bool IsWrite(ResourceUseKind kind)
{
  // Compares raw enumerator values, so reordering ResourceUseKind or adding to it changes the
  // answer here.
  const uint8_t k = uint8_t(kind);
  return k == 0 || k == 1 || k == 2 || k == 5 || k > 7;
}

} // namespace

// Needs the passes DeriveFramePasses produced for the same frame. It first lists the uses, then
// links each to the next use of the same resource while writing the transitions, and last marks
// the attachments that need no store. A draw with a bad index is skipped without failing, as
// DeriveFramePasses already reports it; bad fullscreen and UI window indexes give false.
bool DeriveFrameResourceStates(const FrameRecording& frame, DerivedPasses& passes, ResourceStateCallbacks& callbacks,
                               DerivedResourceStates& out)
{
  out.uses.clear();
  out.transitions.clear();
  out.discards = 0;
  StateWalk walk{frame, passes, callbacks, out, {}, {}};
  walk.descriptions.resize(passes.passes.size());
  walk.attachmentUses.resize(passes.passes.size());
  bool result = true;
  const uint32_t count = uint32_t(frame.mOperations.size());
  for (uint32_t i = 0; i < count; ++i) {
    const RecordedOperation& op = frame.mOperations[i];
    const uint32_t passIndex = i < passes.operationPass.size() ? passes.operationPass[i] : kNoDerivedPass;
    // The attachment uses go in before the uses of the operation that opened the pass, so that
    // firstUse separates the two groups.
    if (passIndex < passes.passes.size() && passes.passes[passIndex].firstOperation == i) walk.PassStart(passIndex, i);
    switch (op.kind) {
    case RecordedOperationKind::Draw:
      if (op.tableIndex < frame.mDrawsInUse && op.tableIndex < frame.mDraws.size()) {
        const RecordedDraw& d = frame.mDraws[op.tableIndex];
        for (const auto* list : {&d.textures, &d.perRangeTextures})
          for (const CapturedTextureBinding& t : *list)
            walk.Use(callbacks.TextureIdentity(t.texture), ResourceUseKind::Sampled, i, false);
      }
      break;
    case RecordedOperationKind::TextureWrite:
      // A texture write is never counted as a whole overwrite, so an attachment it follows is
      // still stored.
      walk.Use(callbacks.TextureIdentity(op.secondAsset), ResourceUseKind::TransferDestination, i, false);
      break;
    case RecordedOperationKind::MipmapGeneration:
      walk.Use(callbacks.TextureIdentity(op.secondAsset), ResourceUseKind::MipmapGeneration, i, false);
      break;
    case RecordedOperationKind::TargetBlit:
    case RecordedOperationKind::ColourCopy: {
      // A colour copy always means colour 0, whatever its own mask says.
      const uint64_t mask = op.kind == RecordedOperationKind::ColourCopy ? kColour0Bit : op.attachmentMask;
      TargetStateDescription d;
      if (walk.Describe(op.firstAsset, d)) walk.TransferUses(d, mask, ResourceUseKind::TransferSource, i, false);
      if (walk.Describe(op.secondAsset, d))
        walk.TransferUses(d, mask, ResourceUseKind::TransferDestination, i, StateWalk::Covers(op.destinationRect, d));
      break;
    }
    case RecordedOperationKind::FullscreenPass:
      if (!walk.Fullscreen(op, i)) result = false;
      break;
    case RecordedOperationKind::UiWindow:
      if (op.tableIndex >= frame.mUiWindows.size()) {
        result = false;
        break;
      }
      {
        const RecordedUiWindow& w = frame.mUiWindows[op.tableIndex];
        // Summed in 64 bits so the end cannot wrap; the loop also stops at the end of the entry
        // table.
        const uint64_t end = uint64_t(w.firstTextureEntry) + w.textureEntryCount;
        for (uint64_t e = w.firstTextureEntry; e < end && e < frame.mUiTextureEntries.size(); ++e)
          walk.Use(callbacks.TextureIdentity(frame.mUiTextureEntries[e].texture), ResourceUseKind::Sampled, i, false);
      }
      break;
    default: break;
    }
  }
  TargetStateDescription backBuffer;
  // An empty reference asks for the default framebuffer. Its use is placed one past the last
  // operation, so it comes after all others and belongs to no pass.
  if (walk.Describe({}, backBuffer)) walk.Use(backBuffer.colour[0], ResourceUseKind::Present, count, false);

  // One walk gives the transitions and, per use, the next use of the same resource.
  // An open-addressed table of at least twice the uses: identities are few and hot.
  struct Seen
  {
    uint64_t identity = 0; // 0: empty (no use has identity 0)
    ResourceUseKind kind = ResourceUseKind::None;
    uint32_t last = kNoUse;
  };
  // A power of two lets the mask stand in for a modulo, and at most half the slots fill, so a
  // probe always meets the identity or an empty slot. 20 uses need 40 slots and get 64.
  size_t slots = 16;
  while (slots < 2 * out.uses.size()) slots *= 2;
  std::vector<Seen> seen(slots);
  const auto find = [&](uint64_t identity) -> Seen& {
    // Starts at a slot taken from the upper half of the product, then steps on with wrap-around. A
    // new identity claims the first empty slot, so the lookup also inserts.
    size_t i = size_t((identity * 0x9E3779B97F4A7C15ull) >> 32) & (slots - 1);
    while (seen[i].identity != 0 && seen[i].identity != identity) i = (i + 1) & (slots - 1);
    seen[i].identity = identity;
    return seen[i];
  };
  std::vector<uint32_t> nextUse(out.uses.size(), kNoUse);
  for (uint32_t u = 0; u < out.uses.size(); ++u) {
    const ResourceUse& use = out.uses[u];
    Seen& s = find(use.identity);
    // A resource starts as None, so its first use gives a transition too. Colour attachment,
    // sampled, sampled gives two: None to colour attachment, then colour attachment to sampled.
    if (s.kind != use.kind) {
      out.transitions.push_back({use.identity, s.kind, use.kind, use.operation});
      s.kind = use.kind;
    }
    // Links each use to the following one: uses 0, 3 and 5 of one resource give nextUse[0] = 3 and
    // nextUse[3] = 5, and 5 keeps kNoUse.
    if (s.last != kNoUse) nextUse[s.last] = u;
    s.last = u;
  }

  // An attachment whose next use overwrites it whole (or feeds only another pass's scratch
  // output in its place) need not be stored at the end of its pass.
  for (size_t p = 0; p < passes.passes.size(); ++p) {
    const TargetStateDescription& d = walk.descriptions[p];
    if (!d.described) continue;
    DerivedPass& pass = passes.passes[p];
    for (uint32_t a = 0; a < 5; ++a) {
      const uint64_t identity = a < 4 ? d.colour[a] : d.depth;
      uint32_t u = walk.attachmentUses[p][a];
      if (identity == 0 || u == kNoUse) continue;
      while (u != kNoUse && u < d.firstUse) u = nextUse[u];
      // With no later use in the frame, or with a read next, the contents have to be kept.
      if (u == kNoUse || !IsWrite(out.uses[u].kind)) continue;
      const ResourceUse* next = &out.uses[u];
      bool discard = next->wholeWrite != 0;
      if (!discard) {
        // The pass holding the next use; operations outside a pass, and the final present, have
        // none and cannot allow a discard by this route.
        const uint32_t q = next->operation < passes.operationPass.size() ? passes.operationPass[next->operation]
                                                                         : kNoDerivedPass;
        if (q != p && q < walk.descriptions.size()) {
          const TargetStateDescription& other = walk.descriptions[q];
          discard = other.scratchOutput && other.colour[0] == identity && !(other.subResourceMask & 1);
        }
      }
      if (!discard) continue;
      ++out.discards;
      if (a < 4) {
        pass.attachments[a].discardOnStore = 1;
      } else {
        pass.attachments[kDerivedDepth].discardOnStore = 1;
        // Depth and stencil share one texture and one use record, so they are discarded together.
        if (d.depthHasStencil) pass.attachments[kDerivedStencil].discardOnStore = 1;
      }
    }
  }
  return result;
}

// ---------------------------------------------------------------------------------------
// Owner side

void ProcessFrameCreations(BackendBase& backend, FrameResourceCreationList& list)
{
  // One creation may wait for another, so a single pass may not settle all of them. The bound of
  // entries plus one, 4 rounds for 3 entries, ends the loop even if RunCreationPass keeps
  // reporting progress.
  const size_t passes = list.Entries().size() + 1;
  for (size_t i = 0; i < passes; ++i) {
    // Drained before each pass, so that the pass sees the results of queued work.
    backend.DrainPendingQueue();
    if (!backend.RunCreationPass(list.Entries())) break;
  }
  backend.QueuePendingPipelineCreations(list);
  // The list is emptied only when all entries are settled; otherwise it stays whole for a later
  // call.
  if (BackendBase::AllCreationsSettled(list.Entries())) list.Clear();
}

} // namespace ke::render
