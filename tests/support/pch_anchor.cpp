// The one source of quillon_test_pch, which exists to build the tests' precompiled header.
