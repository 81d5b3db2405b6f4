"""What a pickled or copied record is rebuilt with: its own constructor."""


def rebuild(cls, fields):
    return cls(**fields)
