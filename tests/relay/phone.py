#!/usr/bin/python3
"""The phone's end of the relay cipher, written apart from the agent with `cryptography`.

  phone.py pub  <private hex>               prints the phone's public key in base64
  phone.py open <private hex> <agent b64>   stdin: sealed payloads in hex, one a line;
                                            prints each plaintext in hex, or "-" when it does not open
  phone.py seal <private hex> <agent b64>   stdin: plaintexts in hex; prints sealed payloads in hex
"""
import base64
import os
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


def main():
    cmd, priv = sys.argv[1], X25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[2]))
    if cmd == "pub":
        raw = priv.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        print(base64.b64encode(raw).decode())
        return
    agent = X25519PublicKey.from_public_bytes(base64.b64decode(sys.argv[3], validate=True))
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=b"vorn-e2e-v1").derive(priv.exchange(agent))
    aes = AESGCM(key)
    for line in sys.stdin:
        data = bytes.fromhex(line.strip())
        if cmd == "open":
            try:
                print(aes.decrypt(data[:12], data[12:], None).hex())
            except Exception:
                print("-")
        else:
            nonce = os.urandom(12)
            print((nonce + aes.encrypt(nonce, data, None)).hex())


if __name__ == "__main__":
    main()
