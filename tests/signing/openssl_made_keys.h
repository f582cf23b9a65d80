// Keys and a signature document made once on Linux with the openssl command
// (genpkey, pkey, ec, dgst -sha256 -sign), so that each system checks what
// the other one writes. The document signs the statement of
// release_signature_test.cpp (serial 7) with kOpenSslPrivateKey.
#pragma once

namespace ql::test {

inline constexpr char kOpenSslPrivateKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQggtMOukmWissBhkYl\n"
    "wqbLK00WrbHS6ofcu6uVuNx5PZOhRANCAAQiiLaAhJDSbj3160iDnqxpA5HyuVdx\n"
    "OheYifEhp8v5iUwTtR/Ov0bcqqSTGvm6iWeqAQ7ar5if44NOoKNlZBop\n"
    "-----END PRIVATE KEY-----\n";

inline constexpr char kOpenSslSec1PrivateKey[] =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIILTDrpJlorLAYZGJcKmyytNFq2x0uqH3LurlbjceT2ToAoGCCqGSM49\n"
    "AwEHoUQDQgAEIoi2gISQ0m499etIg56saQOR8rlXcToXmInxIafL+YlME7Ufzr9G\n"
    "3Kqkkxr5uolnqgEO2q+Yn+ODTqCjZWQaKQ==\n"
    "-----END EC PRIVATE KEY-----\n";

inline constexpr char kOpenSslPublicKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEIoi2gISQ0m499etIg56saQOR8rlX\n"
    "cToXmInxIafL+YlME7Ufzr9G3Kqkkxr5uolnqgEO2q+Yn+ODTqCjZWQaKQ==\n"
    "-----END PUBLIC KEY-----\n";

inline constexpr char kOpenSslKeyId[] = "d780c1651699d304bd4040fcb8dc2dd9a397c5b0392ec69e45738a338fdb67c6";

inline constexpr char kOpenSslSignedDocument[] =
    "release-signature 1\n"
    "key d780c1651699d304bd4040fcb8dc2dd9a397c5b0392ec69e45738a338fdb67c6\n"
    "serial 7\n"
    "expires 2027-01-15T16:59:45Z\n"
    "version.xq be8fd8786d8db74e6e5a20da3877c8638754b212c2e7cc3144a2a13c8f625577\n"
    "listfile.qx 71b54e55c9cd6d262a7fc9bf32d5b4eb9f7a007b76610f8677afdafb4a49feb9\n"
    "signature MEUCIQDWNrbgYDoipvIcP0LhNfMQtYHJiuOC5Su9SLJxA2+bCAIgZ/b1gvn9MBJ2lhM3Dy6JoM0Or9y5YXNVDLlZM5I2x6E=\n";

inline constexpr char kRsaPublicKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC4nswfXzjogdjVSctuqdOvGtV1\n"
    "ZibMUdJM38AIhEr9RvEfiA2M+msVtgWXGWOV2bthDxuzJLCQkJE1DsI7WN8fDEjm\n"
    "47DCCsFML/IqEv+kHfSTolGm7bq81pNG7O82TOuRufxnLak+JwTPIbBvPU+B9XCd\n"
    "sWNQc1JtiwgsscJg8wIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

inline constexpr char kRsaPrivateKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIICdQIBADANBgkqhkiG9w0BAQEFAASCAl8wggJbAgEAAoGBALiezB9fOOiB2NVJ\n"
    "y26p068a1XVmJsxR0kzfwAiESv1G8R+IDYz6axW2BZcZY5XZu2EPG7MksJCQkTUO\n"
    "wjtY3x8MSObjsMIKwUwv8ioS/6Qd9JOiUabturzWk0bs7zZM65G5/GctqT4nBM8h\n"
    "sG89T4H1cJ2xY1BzUm2LCCyxwmDzAgMBAAECgYBF3kLdtImy5EENJupILRkhcYRK\n"
    "86fHN0fhM+RW1MoUZB6okjKeob6Y7tPaxQ79DPNu3erbtwzjCPMLI1S6ZP26+5AQ\n"
    "5yBmeuQJ9auaZRlldsLCQENJUzQ4/5ejHhRknuyI+HokI3CPfUfUZ5rWsClZEmmH\n"
    "+2V5AytOV5WDZNNOEQJBAOOfLL5oWhJsWEPbrrO9L2EiNigg48MarAYQ6P6bLQQT\n"
    "RvSSws0FQZ3hhus30gMT7z3Rc0MvNqg4IFhb90yYb50CQQDPoy2ngltCzufj2wcp\n"
    "oUQJt2o5dQ4oxaJ/X62zSvy4PvQJkOZRMShiVceBpFWFtHgmzSfHTnVR7BCuwyIm\n"
    "5VXPAkA9rT3UgjYV0+G+0WHvNg4Ghdyi1vagQTPnmOFpS+bQueB6GOJL52a2Pwvt\n"
    "5Hw1dUtYNs7Cn6JxxnONPa4uxQdJAkB27s4Ay/9ANknHTzc8Fj5lnmS/ApiYrBPX\n"
    "B9P0BfjaBF0+eXwjd5fdM6syTBIcovHLr+mgFQXIZgJsSCNwyh4rAkBGfU9GyxYS\n"
    "D4ge980BOrWb/AoVWds69W20wJtFGBv/Jz2Ay0qKapPEtyDcTOwVB+W4D4cAI2Dt\n"
    "Y9h0BhMIK1ka\n"
    "-----END PRIVATE KEY-----\n";

inline constexpr char kP384PublicKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAE3aVT7wZTAFuC0eKag04NcgtvvPCG9mYP\n"
    "26iFf9GxyIWbFZZ5FT9XRWcYnFLiyz2OQo7fJbaE593AYpuqoEDr04oUsaitRAn2\n"
    "dKykpQXf5F4J665EqiGhhj7NRMDw3TLA\n"
    "-----END PUBLIC KEY-----\n";

inline constexpr char kP384PrivateKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIG2AgEAMBAGByqGSM49AgEGBSuBBAAiBIGeMIGbAgEBBDANeVN4nqX0bRLj7asY\n"
    "sGSrOu9mRQhIBAmnJTGsoOp/u7P2e/8+sdH5ICJ5IRlEF92hZANiAATdpVPvBlMA\n"
    "W4LR4pqDTg1yC2+88Ib2Zg/bqIV/0bHIhZsVlnkVP1dFZxicUuLLPY5Cjt8ltoTn\n"
    "3cBim6qgQOvTihSxqK1ECfZ0rKSlBd/kXgnrrkSqIaGGPs1EwPDdMsA=\n"
    "-----END PRIVATE KEY-----\n";

}  // namespace ql::test
