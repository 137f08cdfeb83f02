// operation_macros.hpp - walking the parameters of a row of operations/operations.def: the one
// way every file that includes the rows spells a row's parameters.
//
// KV_FOR_EACH(PREFIX, params...) turns every parameter KV_X(args) into PREFIX_KV_X(args),
// separated by commas: it pastes the prefix onto the parameter's own name, so a file chooses
// what each kind of parameter becomes by defining PREFIX_KV_TEXT, PREFIX_KV_LONG, ... With it
// one row gives a function's parameter list and the arguments it passes on. The parameter
// names KV_TEXT, KV_LONG, ... are never macros themselves.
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

// A row's fields, "(.soap_action = ..., ...)", without their parentheses.
#define KV_FIELDS(fields) KV_EXPAND1 fields

// The spellings of a parameter that the definitions need. KV_FOR_EACH(KV_DECLARE, params...)
// gives "type name, ..." with the types KV_TEXT_TYPE and KV_LONG_TYPE the including file
// defines; KV_FOR_EACH(KV_TYPE, ...) "type, ..."; KV_FOR_EACH(KV_NAME, ...) "name, ...".
// Each takes "..." last, for the meaning a parameter may end in, which a signature leaves out.
#define KV_DECLARE_KV_TEXT(name, element, ...) KV_TEXT_TYPE name
#define KV_DECLARE_KV_REFUSED_TEXT(name, element, ...) KV_TEXT_TYPE name
#define KV_DECLARE_KV_REFUSED_TEXT_AS(name, element, refusal, ...) KV_TEXT_TYPE name
#define KV_DECLARE_KV_FILE(name, element, ...) KV_TEXT_TYPE name
#define KV_DECLARE_KV_DEVICE_KEY(name, element, ...) KV_TEXT_TYPE name
#define KV_DECLARE_KV_DEVICE_KEY_NOT_SENT(name, ...) KV_TEXT_TYPE name
#define KV_DECLARE_KV_LONG(name, ...) KV_LONG_TYPE name

#define KV_TYPE_KV_TEXT(name, element, ...) KV_TEXT_TYPE
#define KV_TYPE_KV_REFUSED_TEXT(name, element, ...) KV_TEXT_TYPE
#define KV_TYPE_KV_REFUSED_TEXT_AS(name, element, refusal, ...) KV_TEXT_TYPE
#define KV_TYPE_KV_FILE(name, element, ...) KV_TEXT_TYPE
#define KV_TYPE_KV_DEVICE_KEY(name, element, ...) KV_TEXT_TYPE
#define KV_TYPE_KV_DEVICE_KEY_NOT_SENT(name, ...) KV_TEXT_TYPE
#define KV_TYPE_KV_LONG(name, ...) KV_LONG_TYPE

#define KV_NAME_KV_TEXT(name, element, ...) name
#define KV_NAME_KV_REFUSED_TEXT(name, element, ...) name
#define KV_NAME_KV_REFUSED_TEXT_AS(name, element, refusal, ...) name
#define KV_NAME_KV_FILE(name, element, ...) name
#define KV_NAME_KV_DEVICE_KEY(name, element, ...) name
#define KV_NAME_KV_DEVICE_KEY_NOT_SENT(name, ...) name
#define KV_NAME_KV_LONG(name, ...) name
