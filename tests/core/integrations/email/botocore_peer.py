"""Debian's botocore (python3-botocore, under /usr/bin/python3) as the
reference for SES requests: how it serialises an operation's parameters
for the Query API, and the SigV4 Authorization it computes for a request as
we sent it (same body, same X-Amz-Date). JSON in on stdin, JSON out.

    {"operation", "params", "region", "url", "body", "content_type", "amz_date",
     "key", "secret", "token"} -> {"form": [[name, value], ...], "authorization"}
"""
import base64
import datetime
import json
import sys
from unittest import mock

import botocore.auth
import botocore.awsrequest
import botocore.credentials
import botocore.session
from botocore import serialize

req = json.load(sys.stdin)
model = botocore.session.get_session().get_service_model("ses")
params = req["params"]
if "RawMessage" in params:  # a blob crosses JSON as base64
    params["RawMessage"]["Data"] = base64.b64decode(params["RawMessage"]["Data"])
serialized = serialize.create_serializer("query").serialize_to_request(
    params, model.operation_model(req["operation"]))
form = [[k, v.decode() if isinstance(v, bytes) else str(v)] for k, v in serialized["body"].items()]

request = botocore.awsrequest.AWSRequest(method="POST", url=req["url"], data=req["body"].encode(),
                                         headers={"Content-Type": req["content_type"]})
credentials = botocore.credentials.Credentials(req["key"], req["secret"], req.get("token"))
signer = botocore.auth.SigV4Auth(credentials, "ses", req["region"])
when = datetime.datetime.strptime(req["amz_date"], "%Y%m%dT%H%M%SZ")
with mock.patch("botocore.auth.datetime") as clock:
    clock.datetime.utcnow.return_value = when
    signer.add_auth(request)
json.dump({"form": form, "authorization": request.headers["Authorization"]}, sys.stdout)
