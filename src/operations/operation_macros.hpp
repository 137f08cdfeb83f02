// operation_macros.hpp - walking the parameters of a row of korvane/operations.def, for the
// files that define the C and C++ functions of the operations.
//
// KV_FOR_EACH(PREFIX, params...) turns every parameter KV_X(args) into PREFIX_KV_X(args),
// separated by commas. It pastes the prefix onto the parameter's own macro name, so the
// KV_T, KV_R, ... names must not be defined as macros where it is used. With it one row
// gives both a function's parameter list and the arguments it passes on.
#pragma once

#define KV_PARENS ()
#define KV_EXPAND(...) KV_EXPAND4(KV_EXPAND4(KV_EXPAND4(KV_EXPAND4(__VA_ARGS__))))
#define KV_EXPAND4(...) KV_EXPAND3(KV_EXPAND3(KV_EXPAND3(KV_EXPAND3(__VA_ARGS__))))
#define KV_EXPAND3(...) KV_EXPAND2(KV_EXPAND2(KV_EXPAND2(KV_EXPAND2(__VA_ARGS__))))
#define KV_EXPAND2(...) KV_EXPAND1(KV_EXPAND1(KV_EXPAND1(KV_EXPAND1(__VA_ARGS__))))
#define KV_EXPAND1(...) __VA_ARGS__

#define KV_FOR_EACH(prefix, ...) __VA_OPT__(KV_EXPAND(KV_FOR_EACH_STEP(prefix, __VA_ARGS__)))
#define KV_FOR_EACH_STEP(prefix, first, ...) \
    KV_PASTE(prefix, first) __VA_OPT__(, KV_FOR_EACH_AGAIN KV_PARENS(prefix, __VA_ARGS__))
#define KV_FOR_EACH_AGAIN() KV_FOR_EACH_STEP
#define KV_PASTE(prefix, parameter) prefix##_##parameter

// The two spellings of a row's parameters that a definition needs: KV_FOR_EACH(KV_DECLARE,
// params...) gives "type name, ..." with the types KV_TEXT_TYPE and KV_LONG_TYPE, and
// KV_FOR_EACH(KV_NAME, params...) gives "name, ...".
#define KV_DECLARE_KV_T(name, element) KV_TEXT_TYPE name
#define KV_DECLARE_KV_R(name, element) KV_TEXT_TYPE name
#define KV_DECLARE_KV_RN(name, element, literal) KV_TEXT_TYPE name
#define KV_DECLARE_KV_F(name, element) KV_TEXT_TYPE name
#define KV_DECLARE_KV_K(name) KV_TEXT_TYPE name
#define KV_DECLARE_KV_L(name) KV_LONG_TYPE name
#define KV_NAME_KV_T(name, element) name
#define KV_NAME_KV_R(name, element) name
#define KV_NAME_KV_RN(name, element, literal) name
#define KV_NAME_KV_F(name, element) name
#define KV_NAME_KV_K(name) name
#define KV_NAME_KV_L(name) name
