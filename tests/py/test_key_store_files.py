"""The deployment key store reads a key only from a folder and a file that
belong to the engine's user alone: a key folder or key file that another
user owns, or that others may write (or, for the file, read), fails Engine()
with the store's storage error naming the path, never a silent use.

Handing files to another user needs root: those cases skip elsewhere.
"""
import base64
import os
import pwd

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec

import orvan_persist as op

ALIAS = "deploy"


def other_user():
    if os.geteuid() != 0:
        pytest.skip("needs root to give files to another user")
    try:
        uid = pwd.getpwnam("nobody").pw_uid
    except KeyError:
        pytest.skip("no user 'nobody'")
    if uid == os.geteuid():
        pytest.skip("'nobody' is this user")
    return uid


@pytest.fixture
def keyring(_data_dir):
    """The key folder and key file of ALIAS, made by a first Engine, and its public key."""
    eng = op.Engine("sqlite::memory:", ALIAS)
    path = eng.keyring_path()
    folder = os.path.dirname(path)
    assert folder == str(_data_dir / "keyring")
    return folder, path, eng.public_key_b64()


def plant_key(path, uid, mode):
    """Another user's own P-256 key written in place of the key file."""
    key = ec.generate_private_key(ec.SECP256R1())
    os.unlink(path)
    with open(path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    os.chown(path, uid, -1)
    os.chmod(path, mode)
    return key


def link_to_good_key(folder, path, tmp_path):
    good = tmp_path / "elsewhere"
    good.mkdir(mode=0o700)
    os.rename(path, good / "key.pem")
    os.symlink(good / "key.pem", path)


def refuse_cases():
    # (name, what to do to (folder, path, tmp_path, other user's uid), path named, what is wrong)
    return [
        ("folder of another user, 0777",
         lambda f, p, t, u: (os.chown(f, u(), -1), os.chmod(f, 0o777)), "folder",
         "is owned or writable by another user"),
        ("folder of another user, 0700",
         lambda f, p, t, u: os.chown(f, u(), -1), "folder", "is owned or writable by another user"),
        ("our folder, 0777", lambda f, p, t, u: os.chmod(f, 0o777), "folder", "is owned or writable by another user"),
        ("our folder, group-writable", lambda f, p, t, u: os.chmod(f, 0o770), "folder",
         "is owned or writable by another user"),
        ("file of another user", lambda f, p, t, u: os.chown(p, u(), -1), "file", "is owned by another user"),
        ("file 0644", lambda f, p, t, u: os.chmod(p, 0o644), "file", "is open to group or others"),
        ("file 0640", lambda f, p, t, u: os.chmod(p, 0o640), "file", "is open to group or others"),
        ("file 0620", lambda f, p, t, u: os.chmod(p, 0o620), "file", "is open to group or others"),
        ("file a symlink to a good key", lambda f, p, t, u: link_to_good_key(f, p, t), "file",
         "is a symbolic link"),
    ]


@pytest.mark.parametrize("name,edit,named,wrong", refuse_cases(), ids=[c[0] for c in refuse_cases()])
def test_a_key_folder_or_file_open_to_others_fails_engine(keyring, tmp_path, name, edit, named, wrong):
    folder, path, _ = keyring
    edit(folder, path, tmp_path, other_user)
    with pytest.raises(RuntimeError) as ei:
        op.Engine("sqlite::memory:", ALIAS)
    message = str(ei.value)
    prefix = f"orvan-keyring: Storage failed: key {named} {folder if named == 'folder' else path} {wrong}"
    assert message.startswith(prefix), message


def test_a_key_planted_by_another_user_is_never_signed_with(keyring, dsn):
    # The reported attack: the folder handed to another user with 0777 and
    # that user's own key dropped in as the alias's file (0644, theirs).
    folder, path, _ = keyring
    uid = other_user()
    os.chown(folder, uid, -1)
    os.chmod(folder, 0o777)
    plant_key(path, uid, 0o644)
    with pytest.raises(RuntimeError, match=f"^orvan-keyring: Storage failed: key folder {folder} "):
        op.Engine(dsn, ALIAS)
    # Even in a folder of ours, a planted file of theirs is refused.
    os.chown(folder, os.geteuid(), -1)
    os.chmod(folder, 0o700)
    with pytest.raises(RuntimeError, match=f"^orvan-keyring: Storage failed: key file {path} is owned by another"):
        op.Engine(dsn, ALIAS)
    with open(path, "rb") as f:
        assert b"PRIVATE KEY" in f.read()  # refused, not replaced


@pytest.mark.parametrize("folder_mode,file_mode", [(0o700, 0o600), (0o755, 0o400)])
def test_a_private_key_loads_the_same_key(keyring, folder_mode, file_mode):
    folder, path, pub = keyring
    os.chmod(folder, folder_mode)
    os.chmod(path, file_mode)
    eng = op.Engine("sqlite::memory:", ALIAS)
    assert eng.public_key_b64() == pub
    key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), base64.b64decode(pub))
    key.verify(eng.sign(b"m"), b"m", ec.ECDSA(hashes.SHA256()))
