// The CMS connection, the schema and its inbox.
export { Connection } from '../screens/cms/Connection';
export { Inbox } from '../screens/cms/Inbox';
export { Schema } from '../screens/cms/Schema';
