// Replaced by the database layer.
