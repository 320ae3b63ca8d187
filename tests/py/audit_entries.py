"""Audit entries built the way an outside caller builds them: with Python's
json, hashlib and cryptography only, never with the engine's canonicaliser."""
import base64
import hashlib
import json

from cryptography.hazmat.primitives.asymmetric import ed25519


def canonical(entry, for_hash=True):
    """The entry's members sorted, compact, ASCII escapes, without
    "signature"; for the hash, with "entry_hash" empty."""
    d = {k: v for k, v in entry.items() if k != "signature"}
    if for_hash:
        d["entry_hash"] = ""
    return json.dumps(d, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode()


def actor(fill):
    """The Ed25519 key of a 32-byte seed of one repeated byte (the engine's
    local key when its seed file holds the same bytes)."""
    return ed25519.Ed25519PrivateKey.from_private_bytes(bytes([fill]) * 32)


def actor_id(priv):
    return base64.b64encode(priv.public_key().public_bytes_raw()).decode()


def seal(priv, entry):
    """Sets entry_hash and signature of the entry (a dict); returns the hash."""
    digest = hashlib.sha256(canonical(entry)).digest()
    entry["entry_hash"] = base64.b64encode(digest).decode()
    entry["signature"] = base64.b64encode(priv.sign(canonical(entry, for_hash=False))).decode()
    return digest
