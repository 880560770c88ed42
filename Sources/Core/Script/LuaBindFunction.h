// Bound callables of the Lua binding layer (see LuaBind.h).
//
// A callable becomes a C closure whose one upvalue is a box of forms. Each form
// holds the callable's bytes and two functions made once per signature shape
// (Sig<R, Params...>): Check tests the arguments without raising, Run reads them,
// calls through a one-line invoker and pushes the results. Every closure shares one
// C entry, which runs the form (or picks the first matching form of an overload set)
// under the trampoline guard.
#pragma once

#include "Core/Script/LuaBindStack.h"

#include <array>
#include <climits>
#include <cstddef>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

namespace ke::lb {

struct FormBox;

// What a form's signature gives it: made once per signature (a constant, no code).
struct FormShape
{
  int minArgs = 0;
  int maxArgs = 0;
  bool (*check)(lua_State*, int base) = nullptr; // forms of overload sets only
  int (*run)(lua_State*, int base, const FormBox*, bool checked) = nullptr;
};

// A form as a binding call hands it over: its shape and the callable's bytes, or (with
// destroy set) a pointer to the callable on the heap, which the form then owns.
struct FormSpec
{
  static constexpr std::size_t kBytes = 16;
  const FormShape* shape = nullptr;
  void (*destroy)(void*) = nullptr;
  alignas(16) unsigned char bytes[kBytes];
};

// A form in its box.
struct FormBox
{
  int minArgs = 0;
  int maxArgs = 0;
  bool (*check)(lua_State*, int base) = nullptr;
  int (*run)(lua_State*, int base, const FormBox*, bool checked) = nullptr;
  void (*destroy)(void*) = nullptr;
  void* data = nullptr;
  alignas(16) unsigned char storage[FormSpec::kBytes];
};

namespace detail {

// The box userdata on top of the stack holds `count` forms.
FormBox* NewFormBoxes(lua_State* L, int count);
// Makes the closure over the box on top of the stack (upvalue 1); with classIdx != 0 the
// class table at that index becomes upvalue 2 and a first argument equal to it is
// skipped (static functions called with a colon, and the class table's __call).
void CloseOverBoxes(lua_State* L, int classIdx);
// Gives the box on top of the stack the finaliser that runs the forms' destroy.
void MarkBoxesForGc(lua_State* L);
// An overload set of one form still resolves by count and reports no match.
void MarkOverloaded(lua_State* L, int idx, bool overloaded);

[[noreturn]] void ThrowArgError(int index, const ArgFail& f);
// Raises the refusal check explains for the argument at index (out of line, so that a
// signature's code holds one call per argument for its failure).
[[noreturn]] void FailArg(int index, lua_State* L, bool (*check)(lua_State*, int, ArgFail*));
// Fills the boxed form from its spec.
void SetForm(FormBox& box, const FormSpec& spec) noexcept;
// Pushes the closure over the forms made from specs[0..n) (see CloseOverBoxes).
void PushForms(lua_State* L, const FormSpec* specs, int n, bool overloaded, int classIdx);

template <typename... T>
struct TypeList
{};

template <typename TParams>
struct Slots;
template <typename... P>
struct Slots<TypeList<P...>>
{
  static constexpr int kCount = sizeof...(P);
  static constexpr std::array<int, sizeof...(P) + 1> kSlots{ParamArg<P>::kSlots..., 0};
  static constexpr std::array<bool, sizeof...(P) + 1> kOpt{ParamArg<P>::kOptional..., false};

  static constexpr std::array<int, sizeof...(P) + 1> Offsets()
  {
    std::array<int, sizeof...(P) + 1> off{};
    int at = 0;
    for (int i = 0; i < kCount; ++i) {
      off[i] = at;
      at += kSlots[i] > 0 ? kSlots[i] : 0;
    }
    off[kCount] = at;
    return off;
  }
  static constexpr std::array<int, sizeof...(P) + 1> kOff = Offsets();
  static constexpr bool kVariadic = kCount > 0 && kSlots[kCount - 1] == kVariadicSlots;
  static constexpr int kMax = kVariadic ? INT_MAX : kOff[kCount];
  static constexpr int MinArgs()
  {
    int n = kOff[kCount];
    for (int i = kCount - 1; i >= 0; --i) {
      if (kOpt[i])
        --n;
      else if (kSlots[i] != 0)
        break;
    }
    return n;
  }
  static constexpr int kMin = MinArgs();
};

// A non-const reference result: the receiver itself when it is the receiver, a
// reference block when it lies inside the receiver's value (the block keeps the owner
// alive), else a copy (nothing could keep its target alive).
template <typename TOwner, typename U>
int PushRefResult(lua_State* L, U& r, const void* owner, std::size_t ownerSize, int ownerIdx)
{
  const auto* p = reinterpret_cast<const unsigned char*>(&r);
  const auto* o = static_cast<const unsigned char*>(owner);
  if (o && p == o && (std::is_same_v<U, TOwner> || std::is_base_of_v<U, TOwner>)) {
    lua_pushvalue(L, ownerIdx);
    return 1;
  }
  if (o && p >= o && p + sizeof(U) <= o + ownerSize) {
    PushRef(L, ClassOf<U>(), &r, ownerIdx);
    return 1;
  }
  PushNewValue<U>(L, r);
  return 1;
}

} // namespace detail

template <typename R, typename... P>
struct Sig
{
  using Params = detail::TypeList<P...>;
  using S = detail::Slots<Params>;
  using Holders = std::tuple<typename ParamArg<P>::Holder...>;
  using Invoker = R (*)(void* data, Holders& h);
  using Seq = std::index_sequence_for<P...>;

  static bool Check(lua_State* L, int base) { return CheckAll(L, base, Seq{}); }

  // TCall::Invoke calls the callable (one per signature for function pointers).
  template <typename TCall>
  static int Run(lua_State* L, int base, const FormBox* box, bool checked)
  {
    Holders h = Read(L, base, checked, Seq{});
    constexpr Invoker inv = &TCall::Invoke;
    if constexpr (std::is_void_v<R>) {
      inv(box->data, h);
      return 0;
    } else if constexpr (std::is_lvalue_reference_v<R> && !std::is_const_v<std::remove_reference_t<R>> &&
                         BoundClass<std::remove_cvref_t<R>>) {
      // Only a writable reference aliases; a const one is copied below like a value, so
      // a script never gets a writable handle on what C++ hands out read-only.
      if constexpr (sizeof...(P) > 0 && std::is_pointer_v<std::tuple_element_t<0, Holders>>) {
        using Owner = std::remove_cv_t<std::remove_pointer_t<std::tuple_element_t<0, Holders>>>;
        const void* owner = std::get<0>(h);
        return detail::PushRefResult<Owner>(L, inv(box->data, h), owner, sizeof(Owner), base);
      } else {
        return detail::PushRefResult<void>(L, inv(box->data, h), nullptr, 0, base);
      }
    } else {
      return PusherOf<R>::Push(L, inv(box->data, h));
    }
  }

private:
  template <std::size_t... I>
  static bool CheckAll([[maybe_unused]] lua_State* L, [[maybe_unused]] int base, std::index_sequence<I...>)
  {
    return (... && ParamArg<P>::Check(L, base + S::kOff[I], nullptr));
  }

  template <std::size_t I, typename TP>
  static typename ParamArg<TP>::Holder ReadOne(lua_State* L, int base, bool checked)
  {
    using A = ParamArg<TP>;
    const int idx = base + S::kOff[I];
    if constexpr (HasTryGet<A>) {
      // Check's very test and the read in one pass; Check, out of line, only explains a
      // failure (after a passed Check it cannot fail).
      typename A::Holder out{};
      if (!A::TryGet(L, idx, out)) detail::FailArg(idx, L, &A::Check);
      return out;
    } else {
      if (!checked && !A::Check(L, idx, nullptr)) detail::FailArg(idx, L, &A::Check);
      return A::Get(L, idx);
    }
  }

  template <std::size_t... I>
  static Holders Read([[maybe_unused]] lua_State* L, [[maybe_unused]] int base, [[maybe_unused]] bool checked,
                      std::index_sequence<I...>)
  {
    return Holders{ReadOne<I, P>(L, base, checked)...}; // braces: read in order
  }
};

namespace detail {

template <typename F, typename H, typename... P, std::size_t... I>
decltype(auto) ApplyHolders(F&& f, H& h, TypeList<P...>, std::index_sequence<I...>)
{
  return std::forward<F>(f)(ParamArg<P>::Pass(std::get<I>(h))...);
}

template <typename M>
struct MemFn;
#define KE_LB_MEMFN(CV, NOEXC)                                                                                         \
  template <typename R, typename C, typename... A>                                                                     \
  struct MemFn<R (C::*)(A...) CV NOEXC>                                                                                \
  {                                                                                                                    \
    using Ret = R;                                                                                                     \
    using Receiver = CV C;                                                                                             \
    using Params = TypeList<A...>;                                                                                     \
  };
KE_LB_MEMFN(, )
KE_LB_MEMFN(const, )
KE_LB_MEMFN(, noexcept)
KE_LB_MEMFN(const, noexcept)
#undef KE_LB_MEMFN

template <typename F>
struct FnPtr;
template <typename R, typename... A>
struct FnPtr<R (*)(A...)>
{
  using Ret = R;
  using Params = TypeList<A...>;
  using Ptr = R (*)(A...);
};
template <typename R, typename... A>
struct FnPtr<R (*)(A...) noexcept> : FnPtr<R (*)(A...)>
{};

template <typename R, typename TParams>
struct SigOf;
template <typename R, typename... P>
struct SigOf<R, TypeList<P...>>
{
  using type = Sig<R, P...>;
};

// In a member (a method, metamethod, property accessor or index fallback), a first
// parameter that is a writable reference to a class is the receiver: it is read by the
// same rule as a member function's, so a wrong one gets the receiver text. The holder is
// the same pointer either way, so the callable's own parameter list still passes it.
template <bool kMember, typename TParams>
struct ReceiverParams
{
  using type = TParams;
};
template <typename T, typename... P>
  requires(BoundClass<T> && !std::is_const_v<T>)
struct ReceiverParams<true, TypeList<T&, P...>>
{
  using type = TypeList<Self<T>, P...>;
};
template <bool kMember, typename R, typename TParams>
using FormSig = typename SigOf<R, typename ReceiverParams<kMember, TParams>::type>::type;

template <typename F, typename R, typename TParams>
struct FunctorPtr;
template <typename F, typename R, typename... A>
struct FunctorPtr<F, R, TypeList<A...>>
{
  static constexpr bool kStateless = std::is_convertible_v<F, R (*)(A...)>;
  using Ptr = R (*)(A...);
};

template <typename R, typename Recv, typename TParams>
struct MemberSigOf;
template <typename R, typename Recv, typename... P>
struct MemberSigOf<R, Recv, TypeList<P...>>
{
  using type = Sig<R, Self<Recv>, P...>;
};

// Check is only made for forms of overload sets: a lone form's Run reads and checks in
// one pass, so most signatures never need one.
template <typename S, bool kCheck, typename TCall>
inline constexpr FormShape kShape{S::S::kMin, S::S::kMax, kCheck ? &S::Check : nullptr, &S::template Run<TCall>};

// The calls of the three kinds of callable, from the form's data and the read holders.
template <typename D, typename TFull, typename T>
struct MemFnCall
{
  static typename T::Ret Invoke(void* d, typename TFull::Holders& h)
  {
    D mp;
    std::memcpy(&mp, d, sizeof(mp));
    auto& self = Arg<Self<typename T::Receiver>>::Pass(std::get<0>(h));
    return [&]<std::size_t... I, typename... A>(std::index_sequence<I...>, TypeList<A...>) -> typename T::Ret {
      return (self.*mp)(ParamArg<A>::Pass(std::get<I + 1>(h))...);
    }(std::make_index_sequence<std::tuple_size_v<typename TFull::Holders> - 1>{}, typename T::Params{});
  }
};
template <typename TPtr, typename S, typename T>
struct FnPtrCall
{
  static typename T::Ret Invoke(void* d, typename S::Holders& h)
  {
    TPtr fp;
    std::memcpy(&fp, d, sizeof(fp));
    return ApplyHolders(fp, h, typename T::Params{}, std::make_index_sequence<std::tuple_size_v<typename S::Holders>>{});
  }
};
template <typename D, typename S, typename T>
struct FunctorCall
{
  static typename T::Ret Invoke(void* d, typename S::Holders& h)
  {
    return ApplyHolders(*static_cast<D*>(d), h, typename T::Params{},
                        std::make_index_sequence<std::tuple_size_v<typename S::Holders>>{});
  }
};

template <typename F>
void StoreData(FormSpec& b, F&& f)
{
  using D = std::decay_t<F>;
  // Forms are copied bytewise into their box: only a small trivially copyable callable
  // (a function or member pointer) travels in the FormSpec itself.
  if constexpr (sizeof(D) <= FormSpec::kBytes && alignof(D) <= 16 && std::is_trivially_copyable_v<D>) {
    ::new (static_cast<void*>(b.bytes)) D(std::forward<F>(f));
  } else {
    void* p = new D(std::forward<F>(f));
    std::memcpy(b.bytes, &p, sizeof(p));
    b.destroy = [](void* q) { delete static_cast<D*>(q); };
  }
}

// Fills one form from a callable: a function pointer, a member function pointer (its
// receiver checked with the 'self' rule) or a function object. kMember: the callable is
// a member of a class (see ReceiverParams).
template <bool kMember = false, bool kCheck = false, typename F>
void FillForm(FormSpec& b, F&& f)
{
  using D = std::decay_t<F>;
  if constexpr (std::is_member_function_pointer_v<D>) {
    using T = MemFn<D>;
    using Full = typename MemberSigOf<typename T::Ret, typename T::Receiver, typename T::Params>::type;
    StoreData(b, f);
    b.shape = &kShape<Full, kCheck, MemFnCall<D, Full, T>>;
  } else if constexpr (std::is_pointer_v<D> && std::is_function_v<std::remove_pointer_t<D>>) {
    using T = FnPtr<D>;
    using S = FormSig<kMember, typename T::Ret, typename T::Params>;
    StoreData(b, static_cast<typename T::Ptr>(f));
    b.shape = &kShape<S, kCheck, FnPtrCall<typename T::Ptr, S, T>>;
  } else {
    using Op = decltype(&D::operator());
    using T = MemFn<Op>;
    using FP = FunctorPtr<D, typename T::Ret, typename T::Params>;
    if constexpr (FP::kStateless) {
      // Captureless lambdas share the function-pointer invoker of their signature.
      FillForm<kMember, kCheck>(b, static_cast<typename FP::Ptr>(f));
    } else {
      using S = FormSig<kMember, typename T::Ret, typename T::Params>;
      StoreData(b, std::forward<F>(f));
      b.shape = &kShape<S, kCheck, FunctorCall<D, S, T>>;
    }
  }
}

} // namespace detail

// An ordered overload set: forms are filtered by argument count and tried in order;
// the first whose every argument passes is called.
template <typename... F>
struct OverloadSet
{
  std::tuple<F...> forms;
};

template <typename... F>
OverloadSet<std::decay_t<F>...> Overload(F&&... f)
{
  return {std::tuple<std::decay_t<F>...>(std::forward<F>(f)...)};
}

template <typename T>
struct IsOverloadSet : std::false_type
{};
template <typename... F>
struct IsOverloadSet<OverloadSet<F...>> : std::true_type
{};

// A constructor form: T built from the arguments.
template <typename T, typename... A>
struct CtorFn
{
  static T Make(A... a) { return T(std::forward<A>(a)...); }
};
template <typename T, typename... A>
constexpr auto Ctor() noexcept
{
  return &CtorFn<T, A...>::Make;
}

namespace detail {
// Fills the forms of a callable or an overload set (a one-form set still resolves by
// count and reports no match) and hands them to done(forms, count, overloaded), which
// does the rest out of line.
template <bool kMember = false, typename F, typename TDone>
void WithForms(F&& f, TDone&& done)
{
  using D = std::decay_t<F>;
  if constexpr (IsOverloadSet<D>::value) {
    constexpr int n = static_cast<int>(std::tuple_size_v<decltype(f.forms)>);
    FormSpec forms[n];
    std::apply([&](auto&... g) {
      int i = 0;
      ((FillForm<kMember, true>(forms[i++], g)), ...);
    }, f.forms);
    done(forms, n, true);
  } else {
    FormSpec form;
    FillForm<kMember>(form, std::forward<F>(f));
    done(&form, 1, false);
  }
}

template <bool kMember = false, typename F>
void PushCallable(lua_State* L, F&& f, int classIdx)
{
  WithForms<kMember>(std::forward<F>(f), [&](const FormSpec* forms, int n, bool overloaded) {
    PushForms(L, forms, n, overloaded, classIdx);
  });
}
} // namespace detail

// Pushes a callable (or an overload set) as a Lua function.
template <typename F>
void PushFunction(lua_State* L, F&& f)
{
  luaL_checkstack(L, 3, "not enough space left on Lua stack to push valuees");
  detail::PushCallable(L, std::forward<F>(f), 0);
}

// The same for a member of a class: a writable class reference as first parameter is
// the receiver (see detail::ReceiverParams).
template <typename F>
void PushMember(lua_State* L, F&& f)
{
  luaL_checkstack(L, 3, "not enough space left on Lua stack to push valuees");
  detail::PushCallable<true>(L, std::forward<F>(f), 0);
}

// Sets t[name] to the callable; t is the table at index t.
template <typename F>
void SetFunction(lua_State* L, int t, const char* name, F&& f)
{
  t = lua_absindex(L, t);
  PushFunction(L, std::forward<F>(f));
  lua_setfield(L, t, name);
}

} // namespace ke::lb
