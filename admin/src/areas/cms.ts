// The CMS connection, the schema and its inbox.
export { cmsScreen } from '../screens/cms/routes';
