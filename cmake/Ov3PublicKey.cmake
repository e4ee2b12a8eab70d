# ov3_resolve_public_key() -- settles which public key the updater trusts.
# Sets OV3_PUBLIC_KEY to the key file and OV3_TRUSTS_DEMO_KEY to 1 or 0 in the
# caller's scope. A build trusts the public demo pair under keys/demo-only
# only when OV3_DEMO_KEY asks for it, whatever path or copy names it, so that
# an old cache or a copied key file cannot make a shippable-looking updater
# that anyone can sign for.
function(ov3_resolve_public_key)
    set(_demo "${CMAKE_SOURCE_DIR}/keys/demo-only/public.der")
    set(_how "\
To make a key pair, build ov3-publish in a tree of its own (it does not use \
the compiled-in key, so the demo opt-in is harmless there) and run its keygen:
  cmake -S . -B build-keygen -DOV3_DEMO_KEY=ON
  cmake --build build-keygen --target ov3-publish
  build-keygen/bin/ov3-publish keygen private.der public.der
Keep private.der secret (it signs every release) and configure the updater \
with the public half:
  cmake -S . -B build -DOV3_PUBLIC_KEY=/path/public.der
For tests and the demo only, -DOV3_DEMO_KEY=ON trusts the public demo key \
under keys/demo-only; anyone can sign for it, so such an updater must never \
be shipped.")
    set(_key "${OV3_PUBLIC_KEY}")
    if(_key STREQUAL "")
        if(NOT OV3_DEMO_KEY)
            message(FATAL_ERROR "No public key configured: OV3_PUBLIC_KEY names the RSA "
                "public key the updater trusts.\n${_how}")
        endif()
        set(_key "${_demo}")
    endif()
    get_filename_component(_key "${_key}" ABSOLUTE BASE_DIR "${CMAKE_BINARY_DIR}")
    if(NOT EXISTS "${_key}" OR IS_DIRECTORY "${_key}")
        message(FATAL_ERROR "OV3_PUBLIC_KEY: key file ${_key} not found.\n${_how}")
    endif()
    # The demo key in either form: bare DER, or padded with zeros to a key
    # area as ov3-publish keygen writes keys.
    file(READ "${_demo}" _demo_hex HEX)
    file(READ "${_key}" _key_hex HEX)
    string(LENGTH "${_demo_hex}" _demo_len)
    string(SUBSTRING "${_key_hex}" 0 ${_demo_len} _key_head)
    string(LENGTH "${_key_hex}" _key_len)
    set(_is_demo 0)
    if(_key_len GREATER_EQUAL _demo_len AND _key_head STREQUAL _demo_hex)
        string(SUBSTRING "${_key_hex}" ${_demo_len} -1 _key_tail)
        if(_key_tail MATCHES "^(00)*$")
            set(_is_demo 1)
        endif()
    endif()
    if(_is_demo AND NOT OV3_DEMO_KEY)
        message(FATAL_ERROR "OV3_PUBLIC_KEY: ${_key} is the public demo key, which anyone can "
            "sign for. Pass -DOV3_DEMO_KEY=ON to trust it for tests and the demo, or configure "
            "a key of your own.\n${_how}")
    endif()
    if(OV3_DEMO_KEY AND NOT _is_demo)
        message(FATAL_ERROR "OV3_DEMO_KEY=ON and OV3_PUBLIC_KEY=${_key} name different keys; "
            "pass -DOV3_DEMO_KEY=OFF to build with your own key, or -DOV3_PUBLIC_KEY= (empty) "
            "for the demo key.")
    endif()
    if(_is_demo)
        message(WARNING "This build trusts the public demo key (keys/demo-only), which anyone "
            "can sign for: use it for tests and the demo only, never ship it.")
    endif()
    set(OV3_PUBLIC_KEY "${_key}" PARENT_SCOPE)
    set(OV3_TRUSTS_DEMO_KEY ${_is_demo} PARENT_SCOPE)
endfunction()

# ov3_public_key_header(KEYFILE OUTPUT) -- writes a header that defines the
# compiled-in key area OV3_PUBLIC_KEY_AREA: the key file's bytes (a DER-encoded
# PKCS #1 RSAPublicKey, optionally already padded) followed by zero filler up
# to 2048 bytes. Reconfigures when the key file changes.
function(ov3_public_key_header keyfile output)
    if(NOT EXISTS "${keyfile}")
        message(FATAL_ERROR "OV3_PUBLIC_KEY: key file ${keyfile} not found")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${keyfile}")
    file(READ "${keyfile}" _hex HEX)
    string(LENGTH "${_hex}" _hexlen)
    math(EXPR _size "${_hexlen} / 2")
    if(_size GREATER 2048)
        message(FATAL_ERROR "OV3_PUBLIC_KEY: ${keyfile} has ${_size} bytes, more than the 2048-byte key area")
    endif()
    if(_size LESS 2 OR NOT _hex MATCHES "^30")
        message(FATAL_ERROR "OV3_PUBLIC_KEY: ${keyfile} does not begin with a DER SEQUENCE")
    endif()
    # A private key (PKCS #1 RSAPrivateKey opens with the INTEGER version 0)
    # would verify just as well and quietly ship the signing secret in every
    # updater.
    string(SUBSTRING "${_hex}" 2 2 _len0)
    set(_header 2)
    if(_len0 STREQUAL "81")
        set(_header 3)
    elseif(_len0 STREQUAL "82")
        set(_header 4)
    endif()
    math(EXPR _first "${_header} * 2")
    string(SUBSTRING "${_hex}" ${_first} 6 _element)
    if(_element STREQUAL "020100")
        message(FATAL_ERROR "OV3_PUBLIC_KEY: ${keyfile} is a private key; configure the public one")
    endif()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
    math(EXPR _fill "2048 - ${_size}")
    if(_fill GREATER 0)
        string(REPEAT "0x00," ${_fill} _filler)
        string(APPEND _bytes "${_filler}")
    endif()
    file(CONFIGURE OUTPUT "${output}" CONTENT
"// Generated from the file named by OV3_PUBLIC_KEY; do not edit.
#pragma once

static const unsigned char OV3_PUBLIC_KEY_AREA[2048] = {${_bytes}};
" @ONLY)
endfunction()
