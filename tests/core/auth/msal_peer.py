"""Debian's MSAL (python3-msal, under /usr/bin/python3) working on a token
cache file as an application of its own would: load it, act, and write it
back when MSAL says it changed. One JSON object on stdout.

    /usr/bin/python3 msal_peer.py ACTION CACHE_FILE AUTHORITY CLIENT_ID [options]

Actions:
  accounts                 the accounts MSAL lists
  remove --user U          sign U out (every account with that user name)
  refresh --user U         a token for U; MSAL's own silent flow (a refresh
                           when the cached access token is close to expiry)
  redeem --code C          an authorization-code sign-in (with --secret)
"""
import argparse
import json
import os
import sys

import msal

parser = argparse.ArgumentParser()
parser.add_argument("action")
parser.add_argument("cache_file")
parser.add_argument("authority")
parser.add_argument("client_id")
parser.add_argument("--secret")
parser.add_argument("--user")
parser.add_argument("--code")
parser.add_argument("--scopes", default="User.Read")
parser.add_argument("--redirect-uri", default="https://app.test/callback")
opts = parser.parse_args()

cache = msal.SerializableTokenCache()
if os.path.exists(opts.cache_file):
    with open(opts.cache_file) as f:
        cache.deserialize(f.read())


def save():
    if cache.has_state_changed:
        with open(opts.cache_file, "w") as f:
            f.write(cache.serialize())


def app():
    kwargs = dict(authority=opts.authority, token_cache=cache, instance_discovery=False)
    if opts.secret:
        return msal.ConfidentialClientApplication(opts.client_id, client_credential=opts.secret, **kwargs)
    return msal.PublicClientApplication(opts.client_id, **kwargs)


out = {}
scopes = opts.scopes.split()
if opts.action == "accounts":
    out["accounts"] = app().get_accounts()
elif opts.action == "remove":
    a = app()
    gone = [acc for acc in a.get_accounts() if acc["username"] == opts.user]
    for acc in gone:
        a.remove_account(acc)
    out["removed"] = len(gone)
elif opts.action == "refresh":
    a = app()
    accounts = a.get_accounts(username=opts.user)
    out["accounts"] = len(accounts)
    out["result"] = a.acquire_token_silent(scopes, account=accounts[0]) if len(accounts) == 1 else None
elif opts.action == "redeem":
    out["result"] = app().acquire_token_by_authorization_code(opts.code, scopes, redirect_uri=opts.redirect_uri)
else:
    sys.exit("unknown action " + opts.action)
save()
json.dump(out, sys.stdout, default=str)
